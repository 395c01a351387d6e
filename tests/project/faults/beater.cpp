// Counts, so a reader sees the outputs move while the application runs.
Beat.set(static_cast<INT>(Beat.get() + 1));
