// Power the axis, then move it once by 100 units: the move starts on the rising edge of
// Execute, here the moment the axis reports itself powered.
Power.Enable = true;  // EnablePossive and EnableNegative are TRUE from init: both ways free
MC_Power_body__(&Power);

Step.Execute = Power.Status;
MC_MoveRelative_body__(&Step);  // Busy while it runs, then Done (held while Execute stays TRUE)

Where.Enable = true;
MC_ReadActualPosition_body__(&Where);
Position.set(Where.Position);
Done.set(Step.Done);
