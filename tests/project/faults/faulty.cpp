// Writes the outputs, then from the third cycle on commits the fault that Mode selects.
Out.set(1234);
Kept.set(Count.get() + 100);
Count.set(Count.get() + 1);
if (Count.get() >= 3) {
  volatile DINT spin = 0;
  switch (Mode.get()) {
    case 1: {  // integer division by zero
      volatile DINT zero = 0;
      Result.set(Count.get() / zero);
      break;
    }
    case 2: {  // write through a null pointer (Result is 0 here: the compiler cannot know)
      auto* target = reinterpret_cast<volatile DINT*>(static_cast<uintptr_t>(Result.get()));
      *target = Count.get();
      break;
    }
    case 3: {  // write through a wild pointer
      auto* target = reinterpret_cast<volatile DINT*>(static_cast<uintptr_t>(0xdead0000u));
      *target = Count.get();
      break;
    }
    case 4:  // an endless loop
      while (Mode.get() == 4) spin = spin + 1;
      break;
    case 5:  // an endless loop that calls the host every time round
      while (Mode.get() == 5) Stamp.set(get_system_time());
      break;
    case 6: {  // recursion without end
      struct Deep {
        static DINT down(DINT n) {
          volatile DINT frame[64];
          frame[0] = n;
          const DINT below = n == 0 ? 0 : down(n - 1);
          frame[1] = below;
          return frame[0] + frame[1];
        }
      };
      Result.set(Deep::down(Count.get() * 100000000));
      break;
    }
    case 7: {  // a long cycle of honest work: about 30 ms
      const TIME until = get_system_time() + 30000;
      while (get_system_time() < until) spin = spin + 1;
      break;
    }
    case 8: {  // cycles of 200 ms; Result tells whether one was left unfinished
      Result.set(1);
      const TIME until = get_system_time() + 200000;
      while (get_system_time() < until) spin = spin + 1;
      Result.set(0);
      break;
    }
    default:
      break;
  }
}
