// PI control of the tank level: the level arrives from the plant, the pump command goes back,
// both in hundredths of a percent of full scale.
Pid.PV = static_cast<REAL>(Level.get()) / 100.0f;
Pid.SV = SetPoint.get();
PID2_body__(&Pid);
Pump.set(static_cast<INT>(Pid.Yout * 100.0f));
