// Resource ids of the Nubix settings dialog, shared by the resource script
// and the dialog procedure.
#pragma once

#define IDD_CONFIG 101
#define IDC_MODE_9696 1000
#define IDC_MODE_4848 1001
#define IDC_MODE_1212 1002
#define IDC_MODE_9612 1003
#define IDC_MODE_1296 1004
#define IDC_TXD9600 1005
#define IDC_TXD4800 1006
#define IDC_TXD1200 1007
#define IDC_MODE_POCSAG 1008
#define IDC_MODE_POCSAG_INV 1009
