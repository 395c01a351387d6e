// Home the axis in place (homing mode 0) so that it stands at 10, then run it at 100
// units/s. MC_MoveVelocity reports InVelocity, not Done, and the axis keeps turning after it.
Power.Enable = true;
MC_Power_body__(&Power);

Home.Execute = Power.Status;  // Position 10: the axis's position once homed
MC_Home_body__(&Home);

Run.Execute = Home.Done;  // Done stays TRUE while Execute is held: one rising edge
MC_MoveVelocity_body__(&Run);

Where.Enable = true;
MC_ReadActualPosition_body__(&Where);
Homed.set(Home.Done);
AtSpeed.set(Run.InVelocity);
Position.set(Where.Position);
