// The timer runs while its input is on; the counter counts every other cycle and its count is
// kept across restarts (the block is retained).
Settle.IN = true;
TON_body__(&Settle);
Batch.CU = !Batch.CU;
CTU_body__(&Batch);
Ticks.set(Ticks.get() + 1);
