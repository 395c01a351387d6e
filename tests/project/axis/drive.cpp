// Every cycle: keep the axis powered and read its state. Each block holds its own copy of
// the axis reference, resolved on its first call and cached from then on.
Power.Enable = true;
MC_Power_body__(&Power);
State.Enable = true;
MC_ReadStatus_body__(&State);
PowerOn.set(Power.Status);
Standstill.set(State.Standstill);
