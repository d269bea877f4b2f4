// Resource ids of the serial drivers' settings dialog, shared by the resource
// script and the dialog procedure.
#pragma once

#define IDD_CONFIG 101
#define IDC_PORT 1005
#define IDC_BAUDRATE 1006
#define IDC_MODE 1007
#define IDC_BITRATE 1008
#define IDC_TXDELAY 1009
