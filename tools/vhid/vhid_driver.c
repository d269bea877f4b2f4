/* A HID minidriver for a virtual modem, for use in a Wine prefix.
 *
 * hidclass presents the device to applications; this driver answers its
 * minidriver requests from memory. A second, named control device lets a
 * controller program push input reports and read back, in order, everything the
 * applications wrote (output and feature reports) together with plug, open and
 * close events.
 *
 * All state is global: the driver serves one device at a time, and the log must
 * survive the device being removed and installed again. */
#include <ntddk.h>

#include "vhid_protocol.h"

/* MinGW ships no hidport.h, and its hidclass.h has wrong values for the
 * minidriver requests, so the pieces needed here are declared from Microsoft's
 * documentation of the HID minidriver interface. */
#define HID_CTL_CODE(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_NEITHER, FILE_ANY_ACCESS)
#define HID_IN_CTL_CODE(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_IN_DIRECT, FILE_ANY_ACCESS)
#define HID_OUT_CTL_CODE(id) \
  CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_OUT_DIRECT, FILE_ANY_ACCESS)

#define IOCTL_HID_GET_DEVICE_DESCRIPTOR HID_CTL_CODE(0)
#define IOCTL_HID_GET_REPORT_DESCRIPTOR HID_CTL_CODE(1)
#define IOCTL_HID_READ_REPORT HID_CTL_CODE(2)
#define IOCTL_HID_WRITE_REPORT HID_CTL_CODE(3)
#define IOCTL_HID_GET_STRING HID_CTL_CODE(4)
#define IOCTL_HID_ACTIVATE_DEVICE HID_CTL_CODE(7)
#define IOCTL_HID_DEACTIVATE_DEVICE HID_CTL_CODE(8)
#define IOCTL_HID_GET_DEVICE_ATTRIBUTES HID_CTL_CODE(9)
#define IOCTL_HID_SEND_IDLE_NOTIFICATION_REQUEST HID_CTL_CODE(10)
#define IOCTL_HID_SET_FEATURE HID_IN_CTL_CODE(100)
#define IOCTL_HID_SET_OUTPUT_REPORT HID_IN_CTL_CODE(101)
#define IOCTL_HID_GET_FEATURE HID_OUT_CTL_CODE(100)
#define IOCTL_HID_GET_INPUT_REPORT HID_OUT_CTL_CODE(104)

#define HID_REVISION 0x00000001
#define HID_HID_DESCRIPTOR_TYPE 0x21
#define HID_REPORT_DESCRIPTOR_TYPE 0x22

typedef struct {
  ULONG Revision;
  PDRIVER_OBJECT DriverObject;
  PUNICODE_STRING RegistryPath;
  ULONG DeviceExtensionSize;
  BOOLEAN DevicesArePolled;
  UCHAR Reserved[3];
} HID_MINIDRIVER_REGISTRATION;

typedef struct {
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT NextDeviceObject;
  PVOID MiniDeviceExtension;
} HID_DEVICE_EXTENSION;

typedef struct {
  ULONG Size;
  USHORT VendorID;
  USHORT ProductID;
  USHORT VersionNumber;
  USHORT Reserved[11];
} HID_DEVICE_ATTRIBUTES;

#pragma pack(push, 1)
typedef struct {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdHID;
  UCHAR bCountry;
  UCHAR bNumDescriptors;
  struct {
    UCHAR bReportType;
    USHORT wReportLength;
  } DescriptorList[1];
} HID_DESCRIPTOR;
#pragma pack(pop)

typedef struct {
  PUCHAR reportBuffer;
  ULONG reportBufferLen;
  UCHAR reportId;
} HID_XFER_PACKET;

NTSTATUS NTAPI HidRegisterMinidriver(HID_MINIDRIVER_REGISTRATION* registration);

/* Vendor page, one application collection, 8-byte input, output and feature
 * reports, no report IDs: applications read and write 9 bytes, the first being
 * the report ID 0. */
static const UCHAR report_descriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x08,        //   Report Count (8)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x02,        //   Usage (2)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x09, 0x03,        //   Usage (3)
    0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
    0xC0,              // End Collection
};

#define INPUT_CAPACITY 8192
#define LOG_CAPACITY 65536
#define MAX_HANDLES 64

/* An application handle on the HID device. hidclass gives every handle its own
 * view of the input reports, so a report handed over reaches each of them, and
 * a handle has a read waiting while it asked for more reports than were handed
 * over since it was opened. */
struct app_handle {
  FILE_OBJECT* file;
  ULONG reads;
  ULONG given;
};

static struct {
  KSPIN_LOCK lock;
  DEVICE_OBJECT* control;
  UNICODE_STRING link_name;
  BOOLEAN link_created;
  /* hidclass's dispatch table, taken over after registration so that the
   * control device can be told apart from hidclass's own devices. */
  PDRIVER_DISPATCH hidclass_dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];

  BOOLEAN plugged;
  LIST_ENTRY hid_reads;   /* hidclass's IOCTL_HID_READ_REPORT requests */
  LIST_ENTRY log_readers; /* the controller's VHID_IOCTL_READ_LOG requests */
  LIST_ENTRY held_writes; /* applications' IRP_MJ_WRITE held while output is stalled */
  BOOLEAN out_stalled;
  ULONG writes_held, writes_cancelled;

  UCHAR (*inputs)[VHID_REPORT_BYTES];
  ULONG input_head, input_count;
  ULONG flow;
  ULONG app_reads, inputs_given; /* totals since the device started */
  struct app_handle handles[MAX_HANDLES];

  struct vhid_record* log;
  ULONG next_seq, first_seq;

  ULONG open_handles, opens_total, starts;
  ULONG loaded_at_ms;
  UCHAR last_feature[VHID_REPORT_BYTES];
  UCHAR last_input[VHID_REPORT_BYTES];
} g;

static ULONG now_ms(void) { return (ULONG)(KeQueryInterruptTime() / 10000); }

static ULONG min_ulong(ULONG a, ULONG b) { return a < b ? a : b; }

static void complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* Requests are completed only after the lock is dropped: completion may run
 * other drivers' code, which must not see the lock held. */
static void complete_list(LIST_ENTRY* done) {
  while (!IsListEmpty(done)) {
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

static VOID NTAPI cancel_queued(DEVICE_OBJECT* device, IRP* irp) {
  KIRQL irql;
  (void)device;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KeAcquireSpinLock(&g.lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&g.lock, irql);
  complete(irp, STATUS_CANCELLED, 0);
}

/* A held write the application cancelled (CancelIo, or its handle closed). */
static VOID NTAPI cancel_held_write(DEVICE_OBJECT* device, IRP* irp) {
  KIRQL irql;
  (void)device;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KeAcquireSpinLock(&g.lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  g.writes_held--;
  g.writes_cancelled++;
  KeReleaseSpinLock(&g.lock, irql);
  complete(irp, STATUS_CANCELLED, 0);
}

/* Called with the lock held. FALSE if the request was cancelled before it
 * could be queued; the caller then completes it. */
static BOOLEAN queue_cancellable_with(LIST_ENTRY* queue, IRP* irp, PDRIVER_CANCEL routine) {
  IoSetCancelRoutine(irp, routine);
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) return FALSE;
  IoMarkIrpPending(irp);
  InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
  return TRUE;
}

static BOOLEAN queue_cancellable(LIST_ENTRY* queue, IRP* irp) {
  return queue_cancellable_with(queue, irp, cancel_queued);
}

/* Called with the lock held. A request whose cancel routine has already
 * started is left to that routine, which will unlink a self-linked entry. */
static IRP* dequeue(LIST_ENTRY* queue) {
  while (!IsListEmpty(queue)) {
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(queue), IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, NULL)) return irp;
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
  }
  return NULL;
}

/* Called with the lock held. */
static struct app_handle* find_handle(FILE_OBJECT* file) {
  for (int i = 0; i < MAX_HANDLES; i++) {
    if (g.handles[i].file == file) return &g.handles[i];
  }
  return NULL;
}

/* Called with the lock held. */
static ULONG handles_reading(void) {
  ULONG n = 0;
  for (int i = 0; i < MAX_HANDLES; i++) {
    if (g.handles[i].file && (LONG)(g.handles[i].reads - g.handles[i].given) > 0) n++;
  }
  return n;
}

/* Called with the lock held: hands queued input to waiting hidclass reads.
 * Paced, a report goes over only while some application read is waiting for
 * it: a read cancelled and its handle closed leaves no credit behind. */
static void pump_inputs(LIST_ENTRY* done) {
  while (g.input_count && !IsListEmpty(&g.hid_reads)) {
    if (g.flow == VHID_FLOW_PACED && !handles_reading()) break;
    IRP* irp = dequeue(&g.hid_reads);
    if (!irp) break;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const UCHAR* report = g.inputs[g.input_head];
    ULONG n = min_ulong(room, VHID_REPORT_BYTES);
    RtlCopyMemory(irp->UserBuffer, report, n);
    RtlCopyMemory(g.last_input, report, VHID_REPORT_BYTES);
    g.input_head = (g.input_head + 1) % INPUT_CAPACITY;
    g.input_count--;
    g.inputs_given++;
    for (int i = 0; i < MAX_HANDLES; i++) g.handles[i].given++;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = n;
    InsertTailList(done, &irp->Tail.Overlay.ListEntry);
  }
}

/* Called with the lock held: fills a READ_LOG request if records are there. */
static BOOLEAN fill_log_reply(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG wanted = *(ULONG*)irp->AssociatedIrp.SystemBuffer;
  ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (wanted < g.first_seq) wanted = g.first_seq;
  if (wanted >= g.next_seq) return FALSE;
  ULONG fit = (room - sizeof(struct vhid_log_header)) / sizeof(struct vhid_record);
  ULONG count = min_ulong(fit, g.next_seq - wanted);
  struct vhid_log_header* header = irp->AssociatedIrp.SystemBuffer;
  struct vhid_record* out = (struct vhid_record*)(header + 1);
  for (ULONG i = 0; i < count; i++) out[i] = g.log[(wanted + i) % LOG_CAPACITY];
  header->first_seq = wanted;
  header->count = count;
  header->next_seq = g.next_seq;
  header->reserved = 0;
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = sizeof(*header) + count * sizeof(struct vhid_record);
  return TRUE;
}

/* Called with the lock held. */
static void log_event(enum vhid_record_kind kind, UCHAR report_id, const UCHAR* data, ULONG length,
                      LIST_ENTRY* done) {
  struct vhid_record* rec = &g.log[g.next_seq % LOG_CAPACITY];
  RtlZeroMemory(rec, sizeof(*rec));
  rec->seq = g.next_seq;
  rec->time_ms = now_ms();
  rec->kind = (UCHAR)kind;
  rec->report_id = report_id;
  rec->length = (UCHAR)min_ulong(length, 255);
  if (data) RtlCopyMemory(rec->data, data, min_ulong(length, VHID_RECORD_DATA_BYTES));
  g.next_seq++;
  if (g.next_seq - g.first_seq > LOG_CAPACITY) g.first_seq = g.next_seq - LOG_CAPACITY;

  LIST_ENTRY* entry = g.log_readers.Flink;
  while (entry != &g.log_readers) {
    IRP* irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    entry = entry->Flink;
    ULONG wanted = *(ULONG*)irp->AssociatedIrp.SystemBuffer;
    if (wanted >= g.next_seq) continue;
    if (!IoSetCancelRoutine(irp, NULL)) continue; /* its cancel routine owns it */
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    fill_log_reply(irp);
    InsertTailList(done, &irp->Tail.Overlay.ListEntry);
  }
}

static void note_event(enum vhid_record_kind kind, UCHAR report_id, const UCHAR* data,
                       ULONG length) {
  LIST_ENTRY done;
  KIRQL irql;
  InitializeListHead(&done);
  KeAcquireSpinLock(&g.lock, &irql);
  log_event(kind, report_id, data, length, &done);
  KeReleaseSpinLock(&g.lock, irql);
  complete_list(&done);
}

/* Called with the lock held: moves every held write to out, each still owned
 * by this driver (no cancel routine any more). */
static void take_held_writes(LIST_ENTRY* out) {
  IRP* irp;
  while ((irp = dequeue(&g.held_writes))) {
    g.writes_held--;
    InsertTailList(out, &irp->Tail.Overlay.ListEntry);
  }
}

static void fail_hid_reads(LIST_ENTRY* done) {
  IRP* irp;
  while ((irp = dequeue(&g.hid_reads))) {
    irp->IoStatus.Status = STATUS_DELETE_PENDING;
    irp->IoStatus.Information = 0;
    InsertTailList(done, &irp->Tail.Overlay.ListEntry);
  }
}

static void set_plugged(BOOLEAN plugged) {
  LIST_ENTRY done;
  KIRQL irql;
  InitializeListHead(&done);
  KeAcquireSpinLock(&g.lock, &irql);
  if (g.plugged != plugged) {
    g.plugged = plugged;
    /* Whatever the modem had not yet sent is lost with it; a new connection
     * starts with fresh read accounting. */
    g.input_count = 0;
    g.input_head = 0;
    g.app_reads = 0;
    g.inputs_given = 0;
    if (plugged) {
      g.starts++;
    } else {
      fail_hid_reads(&done);
      /* Held writes fail with the device, as its reads do. */
      LIST_ENTRY held;
      InitializeListHead(&held);
      take_held_writes(&held);
      while (!IsListEmpty(&held)) {
        IRP* irp = CONTAINING_RECORD(RemoveHeadList(&held), IRP, Tail.Overlay.ListEntry);
        irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        irp->IoStatus.Information = 0;
        InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
      }
      /* The handles die with the device: Wine sends no close for a file on a
       * device that is gone, and a read left waiting on one must not count. */
      RtlZeroMemory(g.handles, sizeof(g.handles));
      g.open_handles = 0;
    }
    log_event(plugged ? VHID_REC_STARTED : VHID_REC_REMOVED, 0, NULL, 0, &done);
  }
  KeReleaseSpinLock(&g.lock, irql);
  complete_list(&done);
}

/* ---- the minidriver side, called by hidclass for its FDO ---- */

static NTSTATUS NTAPI hid_pnp(DEVICE_OBJECT* device, IRP* irp) {
  HID_DEVICE_EXTENSION* ext = device->DeviceExtension;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      set_plugged(TRUE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
      set_plugged(FALSE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      set_plugged(TRUE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->NextDeviceObject, irp);
}

static NTSTATUS NTAPI hid_power(DEVICE_OBJECT* device, IRP* irp) {
  HID_DEVICE_EXTENSION* ext = device->DeviceExtension;
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->NextDeviceObject, irp);
}

static NTSTATUS record_packet(enum vhid_record_kind kind, IRP* irp, ULONG_PTR* information) {
  HID_XFER_PACKET* packet = irp->UserBuffer;
  if (!packet || !packet->reportBuffer) return STATUS_INVALID_PARAMETER;
  LIST_ENTRY done;
  KIRQL irql;
  NTSTATUS status = STATUS_SUCCESS;
  InitializeListHead(&done);
  KeAcquireSpinLock(&g.lock, &irql);
  if (!g.plugged) {
    /* A modem pulled out takes nothing more, however far its removal has got. */
    status = STATUS_DEVICE_NOT_CONNECTED;
  } else {
    if (kind == VHID_REC_FEATURE) {
      RtlZeroMemory(g.last_feature, sizeof(g.last_feature));
      RtlCopyMemory(g.last_feature, packet->reportBuffer,
                    min_ulong(packet->reportBufferLen, VHID_REPORT_BYTES));
    }
    log_event(kind, packet->reportId, packet->reportBuffer, packet->reportBufferLen, &done);
    *information = packet->reportBufferLen;
  }
  KeReleaseSpinLock(&g.lock, irql);
  complete_list(&done);
  return status;
}

static NTSTATUS copy_to_packet(IRP* irp, const UCHAR* report, ULONG_PTR* information) {
  HID_XFER_PACKET* packet = irp->UserBuffer;
  if (!packet || !packet->reportBuffer) return STATUS_INVALID_PARAMETER;
  ULONG n = min_ulong(packet->reportBufferLen, VHID_REPORT_BYTES);
  KIRQL irql;
  KeAcquireSpinLock(&g.lock, &irql);
  RtlCopyMemory(packet->reportBuffer, report, n);
  KeReleaseSpinLock(&g.lock, irql);
  *information = n;
  return STATUS_SUCCESS;
}

static NTSTATUS NTAPI hid_internal_ioctl(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;
  ULONG_PTR information = 0;
  NTSTATUS status;
  (void)device;

  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_HID_GET_DEVICE_DESCRIPTOR: {
      HID_DESCRIPTOR* desc = irp->UserBuffer;
      if (out_size < sizeof(*desc)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      RtlZeroMemory(desc, sizeof(*desc));
      desc->bLength = sizeof(*desc);
      desc->bDescriptorType = HID_HID_DESCRIPTOR_TYPE;
      desc->bcdHID = 0x0111;
      desc->bNumDescriptors = 1;
      desc->DescriptorList[0].bReportType = HID_REPORT_DESCRIPTOR_TYPE;
      desc->DescriptorList[0].wReportLength = sizeof(report_descriptor);
      information = sizeof(*desc);
      status = STATUS_SUCCESS;
      break;
    }
    case IOCTL_HID_GET_REPORT_DESCRIPTOR:
      if (out_size < sizeof(report_descriptor)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      RtlCopyMemory(irp->UserBuffer, report_descriptor, sizeof(report_descriptor));
      information = sizeof(report_descriptor);
      status = STATUS_SUCCESS;
      break;
    case IOCTL_HID_GET_DEVICE_ATTRIBUTES: {
      HID_DEVICE_ATTRIBUTES* attr = irp->UserBuffer;
      if (out_size < sizeof(*attr)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      RtlZeroMemory(attr, sizeof(*attr));
      attr->Size = sizeof(*attr);
      attr->VendorID = VHID_VENDOR_ID;
      attr->ProductID = VHID_PRODUCT_ID;
      attr->VersionNumber = VHID_VERSION_NUMBER;
      information = sizeof(*attr);
      status = STATUS_SUCCESS;
      break;
    }
    case IOCTL_HID_READ_REPORT: {
      LIST_ENTRY done;
      KIRQL irql;
      InitializeListHead(&done);
      KeAcquireSpinLock(&g.lock, &irql);
      if (!g.plugged) {
        status = STATUS_DELETE_PENDING;
      } else if (queue_cancellable(&g.hid_reads, irp)) {
        status = STATUS_PENDING;
        pump_inputs(&done);
      } else {
        status = STATUS_CANCELLED;
      }
      KeReleaseSpinLock(&g.lock, irql);
      complete_list(&done);
      if (status == STATUS_PENDING) return status;
      break;
    }
    case IOCTL_HID_WRITE_REPORT:
      status = record_packet(VHID_REC_OUTPUT, irp, &information);
      break;
    case IOCTL_HID_SET_OUTPUT_REPORT:
      status = record_packet(VHID_REC_SET_OUTPUT, irp, &information);
      break;
    case IOCTL_HID_SET_FEATURE:
      status = record_packet(VHID_REC_FEATURE, irp, &information);
      break;
    case IOCTL_HID_GET_FEATURE:
      status = copy_to_packet(irp, g.last_feature, &information);
      break;
    case IOCTL_HID_GET_INPUT_REPORT:
      status = copy_to_packet(irp, g.last_input, &information);
      break;
    case IOCTL_HID_ACTIVATE_DEVICE:
    case IOCTL_HID_DEACTIVATE_DEVICE:
      status = STATUS_SUCCESS;
      break;
    default:
      status = STATUS_NOT_SUPPORTED;
      break;
  }
  complete(irp, status, information);
  return status;
}

/* ---- the control device ---- */

static NTSTATUS control_ioctl(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG in_size = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  LIST_ENTRY done;
  KIRQL irql;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;

  InitializeListHead(&done);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case VHID_IOCTL_PUSH_INPUT: {
      if (in_size == 0 || in_size % VHID_REPORT_BYTES) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      ULONG n = in_size / VHID_REPORT_BYTES;
      KeAcquireSpinLock(&g.lock, &irql);
      if (!g.plugged) {
        status = STATUS_DEVICE_NOT_CONNECTED;
      } else if (INPUT_CAPACITY - g.input_count < n) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        const UCHAR* src = buffer;
        for (ULONG i = 0; i < n; i++) {
          ULONG slot = (g.input_head + g.input_count) % INPUT_CAPACITY;
          RtlCopyMemory(g.inputs[slot], src + i * VHID_REPORT_BYTES, VHID_REPORT_BYTES);
          g.input_count++;
        }
        pump_inputs(&done);
      }
      KeReleaseSpinLock(&g.lock, irql);
      break;
    }
    case VHID_IOCTL_READ_LOG:
      if (in_size < sizeof(ULONG) ||
          out_size < sizeof(struct vhid_log_header) + sizeof(struct vhid_record)) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      KeAcquireSpinLock(&g.lock, &irql);
      if (fill_log_reply(irp)) {
        status = STATUS_SUCCESS;
        information = irp->IoStatus.Information;
      } else if (queue_cancellable(&g.log_readers, irp)) {
        status = STATUS_PENDING;
      } else {
        status = STATUS_CANCELLED;
      }
      KeReleaseSpinLock(&g.lock, irql);
      if (status == STATUS_PENDING) return status;
      break;
    case VHID_IOCTL_GET_STATE: {
      struct vhid_state* s = buffer;
      if (out_size < sizeof(*s)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      KeAcquireSpinLock(&g.lock, &irql);
      s->plugged = g.plugged;
      s->open_handles = g.open_handles;
      s->handles_reading = handles_reading();
      s->opens_total = g.opens_total;
      s->app_reads = g.app_reads;
      s->inputs_queued = g.input_count;
      s->inputs_given = g.inputs_given;
      s->hid_read_waiting = !IsListEmpty(&g.hid_reads);
      s->flow = g.flow;
      s->next_seq = g.next_seq;
      s->first_seq = g.first_seq;
      s->starts = g.starts;
      s->loaded_at_ms = g.loaded_at_ms;
      s->out_stalled = g.out_stalled;
      s->writes_held = g.writes_held;
      s->writes_cancelled = g.writes_cancelled;
      KeReleaseSpinLock(&g.lock, irql);
      information = sizeof(*s);
      break;
    }
    case VHID_IOCTL_RESET:
      KeAcquireSpinLock(&g.lock, &irql);
      g.input_count = 0;
      g.input_head = 0;
      g.first_seq = g.next_seq;
      KeReleaseSpinLock(&g.lock, irql);
      break;
    case VHID_IOCTL_STALL_OUT: {
      if (in_size < sizeof(ULONG) || *(ULONG*)buffer > 1) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      LIST_ENTRY release;
      InitializeListHead(&release);
      KeAcquireSpinLock(&g.lock, &irql);
      g.out_stalled = *(ULONG*)buffer != 0;
      if (!g.out_stalled) take_held_writes(&release);
      KeReleaseSpinLock(&g.lock, irql);
      /* The modem takes them now: on to hidclass, in the order written. */
      while (!IsListEmpty(&release)) {
        IRP* irp = CONTAINING_RECORD(RemoveHeadList(&release), IRP, Tail.Overlay.ListEntry);
        DEVICE_OBJECT* target = irp->Tail.Overlay.DriverContext[0];
        g.hidclass_dispatch[IRP_MJ_WRITE](target, irp);
      }
      break;
    }
    case VHID_IOCTL_SET_FLOW:
      if (in_size < sizeof(ULONG) || *(ULONG*)buffer > VHID_FLOW_PACED) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      KeAcquireSpinLock(&g.lock, &irql);
      g.flow = *(ULONG*)buffer;
      pump_inputs(&done);
      KeReleaseSpinLock(&g.lock, irql);
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  complete_list(&done);
  complete(irp, status, information);
  return status;
}

static NTSTATUS control_dispatch(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      complete(irp, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    case IRP_MJ_DEVICE_CONTROL:
      return control_ioctl(irp);
    default:
      complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

/* Every request to this driver object lands here. The control device is served
 * here; everything else goes on to hidclass, watched on the way so that the
 * controller learns when applications open, read and close the HID device. */
static NTSTATUS NTAPI dispatch(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR major = stack->MajorFunction;
  if (device == g.control) return control_dispatch(irp);

  PDRIVER_DISPATCH next = g.hidclass_dispatch[major];
  if (!next) {
    complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  /* The request may be gone once hidclass has it: take what is needed first. */
  FILE_OBJECT* file = stack->FileObject;
  KIRQL irql;
  if (major == IRP_MJ_WRITE) {
    BOOLEAN held = FALSE, cancelled = FALSE;
    KeAcquireSpinLock(&g.lock, &irql);
    if (g.out_stalled && g.plugged) {
      irp->Tail.Overlay.DriverContext[0] = device;
      if (queue_cancellable_with(&g.held_writes, irp, cancel_held_write)) {
        g.writes_held++;
        held = TRUE;
      } else {
        cancelled = TRUE;
      }
    }
    KeReleaseSpinLock(&g.lock, irql);
    if (held) return STATUS_PENDING;
    if (cancelled) {
      complete(irp, STATUS_CANCELLED, 0);
      return STATUS_CANCELLED;
    }
  }
  if (major == IRP_MJ_READ) {
    LIST_ENTRY done;
    InitializeListHead(&done);
    KeAcquireSpinLock(&g.lock, &irql);
    struct app_handle* h = find_handle(file);
    if (h) h->reads++;
    g.app_reads++;
    pump_inputs(&done);
    KeReleaseSpinLock(&g.lock, irql);
    complete_list(&done);
  } else if (major == IRP_MJ_CLOSE) {
    KeAcquireSpinLock(&g.lock, &irql);
    struct app_handle* h = find_handle(file);
    if (h) {
      h->file = NULL;
      g.open_handles--;
    }
    KeReleaseSpinLock(&g.lock, irql);
    if (h) note_event(VHID_REC_CLOSE, 0, NULL, 0);
  }
  NTSTATUS status = next(device, irp);
  if (major == IRP_MJ_CREATE && NT_SUCCESS(status) && file) {
    KeAcquireSpinLock(&g.lock, &irql);
    struct app_handle* h = find_handle(NULL);
    if (h) {
      h->file = file;
      h->reads = 0;
      h->given = 0;
      g.open_handles++;
    }
    g.opens_total++;
    KeReleaseSpinLock(&g.lock, irql);
    note_event(VHID_REC_OPEN, 0, NULL, 0);
  }
  return status;
}

static NTSTATUS NTAPI add_device(DRIVER_OBJECT* driver, DEVICE_OBJECT* fdo) {
  (void)driver;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static void release_globals(void) {
  if (g.link_created) IoDeleteSymbolicLink(&g.link_name);
  g.link_created = FALSE;
  if (g.control) IoDeleteDevice(g.control);
  g.control = NULL;
  if (g.log) ExFreePool(g.log);
  g.log = NULL;
  if (g.inputs) ExFreePool(g.inputs);
  g.inputs = NULL;
}

static VOID NTAPI driver_unload(DRIVER_OBJECT* driver) {
  (void)driver;
  release_globals();
}

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registry) {
  UNICODE_STRING name;
  NTSTATUS status;

  KeInitializeSpinLock(&g.lock);
  InitializeListHead(&g.hid_reads);
  InitializeListHead(&g.log_readers);
  InitializeListHead(&g.held_writes);
  g.flow = VHID_FLOW_PACED;
  g.loaded_at_ms = now_ms();
  g.log = ExAllocatePool(NonPagedPool, LOG_CAPACITY * sizeof(struct vhid_record));
  g.inputs = ExAllocatePool(NonPagedPool, INPUT_CAPACITY * VHID_REPORT_BYTES);
  if (!g.log || !g.inputs) {
    release_globals();
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  RtlInitUnicodeString(&name, VHID_CONTROL_NT_NAME);
  status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g.control);
  if (!NT_SUCCESS(status)) {
    g.control = NULL;
    release_globals();
    return status;
  }
  RtlInitUnicodeString(&g.link_name, VHID_CONTROL_LINK_NAME);
  status = IoCreateSymbolicLink(&g.link_name, &name);
  if (!NT_SUCCESS(status)) {
    release_globals();
    return status;
  }
  g.link_created = TRUE;
  g.control->Flags &= ~DO_DEVICE_INITIALIZING;

  driver->DriverExtension->AddDevice = add_device;
  driver->DriverUnload = driver_unload;
  driver->MajorFunction[IRP_MJ_PNP] = hid_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = hid_power;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = hid_internal_ioctl;

  HID_MINIDRIVER_REGISTRATION registration;
  RtlZeroMemory(&registration, sizeof(registration));
  registration.Revision = HID_REVISION;
  registration.DriverObject = driver;
  registration.RegistryPath = registry;
  registration.DeviceExtensionSize = sizeof(ULONG);
  registration.DevicesArePolled = FALSE;
  status = HidRegisterMinidriver(&registration);
  if (!NT_SUCCESS(status)) {
    release_globals();
    return status;
  }

  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
    g.hidclass_dispatch[i] = driver->MajorFunction[i];
    driver->MajorFunction[i] = dispatch;
  }
  return STATUS_SUCCESS;
}
