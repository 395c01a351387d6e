// The slave follows the spindle on a cam: it rises with half the master's travel from
// master 0 to 100 (a line, slave = 0 + 0.5 * x), then dwells at 50 until master 200, where
// the profile ends. The table lives in the program's memory for as long as the kernel uses
// it: a static array, never a local.
static McCamItem profile[] = {
    {kMcCamType_Line, 0.0f, {.line = {0.0f, 0.5f}}},  // from master 0: 0 + 0.5 * x
    {kMcCamType_EndPoint, 100.0f, {.end = {50.0f}}},  // from master 100: straight on to 50
    {kMcCamType_EndPoint, 200.0f, {.end = {50.0f}}},  // the end of the profile
};

Power.Enable = true;
MC_Power_body__(&Power);

// Hand the table to the kernel once the slave is powered...
Select.CamTable.table = profile;
Select.CamTable.size = sizeof profile / sizeof profile[0];
Select.Execute = Power.Status;
MC_CamTableSelect_body__(&Select);

// ... then engage: InSync once the slave follows; it stays coupled until MC_CamOut.
Couple.Execute = Select.Done;
MC_CamIn_body__(&Couple);

Where.Enable = true;
MC_ReadActualPosition_body__(&Where);
InSync.set(Couple.InSync);
EndOfProfile.set(Couple.EndOfProfile);
Position.set(Where.Position);
