/* Control channel of the virtual HID device: shared by the kernel driver and the
 * user-mode programs that steer it. Everything here crosses the user/kernel
 * boundary, so layouts are fixed-size and packed by hand. */
#ifndef VHID_PROTOCOL_H
#define VHID_PROTOCOL_H

#define VHID_VENDOR_ID 0x6B1E
#define VHID_PRODUCT_ID 0x0A4C
#define VHID_VERSION_NUMBER 0x0100

/* Payload bytes of every report; the device declares no report IDs. */
#define VHID_REPORT_BYTES 8

/* The root-enumerated device: its name, hardware ID and instance. The name also
 * appears in the HID interface path (\\?\hid#vnubix#0#{...}); it sorts after
 * Wine's own HID devices, so an application's discovery meets those first. */
#define VHID_DEVICE_NAME "vnubix"
#define VHID_HARDWARE_ID "root\\" VHID_DEVICE_NAME
#define VHID_INSTANCE_NAME "root\\" VHID_DEVICE_NAME "\\0"

/* The control device, opened with CreateFile by the controller. */
#define VHID_CONTROL_NT_NAME L"\\Device\\FlexVhidControl"
#define VHID_CONTROL_LINK_NAME L"\\DosDevices\\FlexVhidControl"
#define VHID_CONTROL_WIN32_PATH "\\\\.\\FlexVhidControl"

/* CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + n, METHOD_BUFFERED, FILE_ANY_ACCESS), spelled out
 * so that this header needs neither winioctl.h nor the DDK. */
#define VHID_CTL(n) (0x00220000u | ((0x800u + (n)) << 2))

/* in: n * 8 bytes, n input reports for the application, in order. */
#define VHID_IOCTL_PUSH_INPUT VHID_CTL(0)
/* in: ULONG first sequence number wanted; out: struct vhid_log_header + records.
 * Pends (cancellable) while no record at or after that number exists yet. */
#define VHID_IOCTL_READ_LOG VHID_CTL(1)
/* out: struct vhid_state. */
#define VHID_IOCTL_GET_STATE VHID_CTL(2)
/* no buffers: forget the log and any input not yet delivered. */
#define VHID_IOCTL_RESET VHID_CTL(3)
/* in: ULONG, one of VHID_FLOW_*. */
#define VHID_IOCTL_SET_FLOW VHID_CTL(4)

/* in: ULONG, 1 to stop taking output reports, 0 to take them again. While
 * stopped, an application's WriteFile stays pending (cancellable, like a USB
 * transfer the device does not accept); on 0 the held writes go on in order. */
#define VHID_IOCTL_STALL_OUT VHID_CTL(5)

/* How pushed input reaches hidclass. FREE hands each report over as soon as
 * hidclass asks, like a real device; hidclass then drops reports when nobody is
 * reading or its ring overflows. PACED hands over one report per application
 * read, so no report is lost however fast the controller pushes. */
#define VHID_FLOW_FREE 0
#define VHID_FLOW_PACED 1

enum vhid_record_kind {
  VHID_REC_OUTPUT = 1,     /* WriteFile on the HID device */
  VHID_REC_FEATURE = 2,    /* HidD_SetFeature */
  VHID_REC_SET_OUTPUT = 3, /* HidD_SetOutputReport */
  VHID_REC_STARTED = 4,    /* the device was started (plugged) */
  VHID_REC_REMOVED = 5,    /* the device was removed (unplugged) */
  VHID_REC_OPEN = 6,       /* an application opened the HID device */
  VHID_REC_CLOSE = 7,      /* an application closed its handle */
};

#define VHID_RECORD_DATA_BYTES 16

/* One event in the driver's log, in the order the driver saw them. */
struct vhid_record {
  unsigned int seq;
  unsigned int time_ms; /* system interrupt time, milliseconds */
  unsigned char kind;
  unsigned char report_id;
  unsigned char length; /* bytes the driver was given, before clipping to data[] */
  unsigned char reserved;
  unsigned char data[VHID_RECORD_DATA_BYTES];
};

struct vhid_log_header {
  unsigned int first_seq; /* sequence number of the first record returned */
  unsigned int count;     /* records that follow */
  unsigned int next_seq;  /* sequence number the next event will get */
  unsigned int reserved;
};

struct vhid_state {
  unsigned int plugged;          /* started and not removed */
  unsigned int open_handles;     /* handles open on the HID device now (Wine's own included) */
  unsigned int opens_total;      /* handles opened since the driver was loaded */
  unsigned int handles_reading;  /* open handles with a read waiting for a report */
  unsigned int app_reads;        /* application read requests since the device started */
  unsigned int inputs_queued;    /* pushed reports not yet handed to hidclass */
  unsigned int inputs_given;     /* reports handed to hidclass since the device started */
  unsigned int hid_read_waiting; /* hidclass has a read request waiting on the driver */
  unsigned int flow;             /* VHID_FLOW_* */
  unsigned int next_seq;         /* sequence number of the next log record */
  unsigned int first_seq;        /* oldest record still held */
  unsigned int starts;           /* device starts since the driver was loaded */
  unsigned int loaded_at_ms;     /* when the driver was loaded: tells a reload from a kept one */
  unsigned int out_stalled;      /* output reports are not taken (VHID_IOCTL_STALL_OUT) */
  unsigned int writes_held;      /* application writes held while stalled */
  unsigned int writes_cancelled; /* held writes the application cancelled, since load */
};

#endif
