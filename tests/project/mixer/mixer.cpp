// The mixer's sequence; Step: 0 idle, 1 filling, 2 mixing, 3 draining.
Ticks.set(static_cast<INT>(Ticks.get() + 1));
switch (Step.get()) {
  case 0:
    Valve.set(false);
    Motor.set(false);
    if (Start.get()) {
      Step.set(1);
      Ticks.set(0);
    }
    break;
  case 1:
    Valve.set(true);
    // Ticks is zeroed on entry and incremented before the switch, so the first filling cycle sees
    // 1 and the fifth sees 5: the valve is commanded open for five cycles before mixing begins.
    if (Ticks.get() >= 5) {
      Step.set(2);
      Ticks.set(0);
    }
    break;
  case 2:
    Valve.set(false);
    Motor.set(true);
    if (Ticks.get() >= 3) {
      Step.set(3);
      Ticks.set(0);
    }
    break;
  case 3:
    Motor.set(false);
    if (Ticks.get() >= 2) {
      Step.set(0);
      Batches.set(Batches.get() + 1);
    }
    break;
  default:
    Step.set(0);
    break;
}
