// Every cycle of Slow: the PID loop drives OutReal from the process value MLreal.
Loop.PV = static_cast<REAL>(MLreal.get());
Loop.SV = Setpoint.get();
PID2_body__(&Loop);
OutReal.set(Loop.Yout);
