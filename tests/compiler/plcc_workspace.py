"""What the plcc tests share: running plcc, and a scratch folder that goes away with its
object. The test script sets PLCC to the program under test before running."""

import os
import shutil
import subprocess
import tempfile
import weakref

PLCC = None


def run(*args):
    return subprocess.run([PLCC, *args], capture_output=True, text=True)


class Workspace:
    def __init__(self):
        self.dir = tempfile.mkdtemp()
        weakref.finalize(self, shutil.rmtree, self.dir, True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def exists(self, name):
        return os.path.exists(os.path.join(self.dir, name))
