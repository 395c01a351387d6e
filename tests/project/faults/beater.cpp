// Counts, so a reader sees the outputs move while the application runs.
Beat.set(static_cast<INT>(Beat.get() + 1));
if (Mode.get() == 8 && Beat.get() > 20) {
  // Stamp is 0 in this mode: a write through a null pointer the compiler cannot see.
  *reinterpret_cast<volatile INT*>(static_cast<uintptr_t>(Stamp.get())) = Beat.get();
}
