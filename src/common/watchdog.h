// The hardware watchdog. Each call opens the device, issues one request
// and closes it again. -1 when the device cannot be opened, else 0 (a
// request the driver refuses is printed and otherwise ignored).
#pragma once

int Wtdg_Start();
int Wtdg_Stop();
// The driver's time-out becomes seconds / 2.
int Wtdg_SetTime(int seconds);
int Wtdg_Feed();
