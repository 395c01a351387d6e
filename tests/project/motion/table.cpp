// Two powered axes become the X and Y of a group; the group is enabled and moves on a
// quarter circle from where it stands (0, 0) around the centre (20, 0) to (20, 20),
// clockwise: a path of 31.4 units at 50 units/s, both axes arriving together.
PowerX.Enable = true;
MC_Power_body__(&PowerX);
PowerY.Enable = true;
MC_Power_body__(&PowerY);

// Membership changes need a disabled group; each add completes in the call of its edge.
AddX.IdentInGroup = mcAxis_X;
AddX.Execute = PowerX.Status;
MC_AddAxisToGroup_body__(&AddX);
AddY.IdentInGroup = mcAxis_Y;
AddY.Execute = PowerY.Status;
MC_AddAxisToGroup_body__(&AddY);

Enable.Execute = AddX.Done && AddY.Done;  // Done once the group stands by
MC_GroupEnable_body__(&Enable);

// Points per slot: slot 0 is X, slot 1 Y (the identifiers' order).
Arc.CircMode = mcCENTER;
Arc.AuxPoint.table[0] = 20.0f;  // the centre
Arc.AuxPoint.table[1] = 0.0f;
Arc.EndPoint.table[0] = 20.0f;
Arc.EndPoint.table[1] = 20.0f;
Arc.PathChoice = mcCLOCKWISE;
Arc.Execute = Enable.Done;
MC_MoveCircularAbsolute_body__(&Arc);

Where.Enable = true;
MC_GroupReadActualPosition_body__(&Where);
X.set(Where.Position.table[0]);
Y.set(Where.Position.table[1]);
Done.set(Arc.Done);
