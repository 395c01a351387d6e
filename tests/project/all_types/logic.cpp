// Every cycle of Fast: Count counts up to Limit and starts again; OutBit follows InBit;
// RetBit2 follows the host's system bit; a 3 ms pulse timer counts laps; Total counts
// every cycle and keeps its value across restarts (retained); MInt mirrors Count.
Count.set(Count.get() >= Limit ? 0 : Count.get() + 1);
OutBit.set(InBit.get());
RetBit2.set(SysBit.get());
Pulse.IN = !Pulse.Q;
TON_body__(&Pulse);
Laps.CU = Pulse.Q;
CTU_INT_body__(&Laps);
Total.set(Total.get() + 1);
MInt.set(Count.get());
OutUint.set(static_cast<UINT>(Step.get() + SysWord.get()));
(void)RetBit1;
