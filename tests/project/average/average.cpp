// The ring of samples: a program's own variables are elementary, so the history is storage
// of the body's own. Pos can be written by monitoring, so it is checked before it indexes.
static INT history[8];
const INT pos = Pos.get();
if (pos >= 0 && pos < 8) history[pos] = Raw.get();
Pos.set(static_cast<INT>((pos + 1) % 8));
DINT sum = 0;
for (INT i = 0; i < 8; ++i) sum += history[i];
Mean.set(static_cast<INT>(sum / 8));
