// Device setup (setupapi) and the HID records the drivers exchange with HID.DLL.

#include "platform/win32/win32_layout.h"

using plat_win32::dword_ptr;

// Each check fails the build if the boundary guid stops matching GUID, which the cast in sys()
// depends on.
static_assert(sizeof(plat::guid) == sizeof(GUID), "GUID size");
static_assert(offsetof(plat::guid, data1) == offsetof(GUID, Data1), "GUID.Data1");
static_assert(offsetof(plat::guid, data2) == offsetof(GUID, Data2), "GUID.Data2");
static_assert(offsetof(plat::guid, data3) == offsetof(GUID, Data3), "GUID.Data3");
static_assert(offsetof(plat::guid, data4) == offsetof(GUID, Data4), "GUID.Data4");

// The same guard for the interface record that the enumeration fills in.
static_assert(sizeof(plat::device_interface_data) == sizeof(SP_DEVICE_INTERFACE_DATA),
              "SP_DEVICE_INTERFACE_DATA size");
static_assert(offsetof(plat::device_interface_data, size) ==
                  offsetof(SP_DEVICE_INTERFACE_DATA, cbSize),
              "SP_DEVICE_INTERFACE_DATA.cbSize");
static_assert(offsetof(plat::device_interface_data, class_guid) ==
                  offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid),
              "SP_DEVICE_INTERFACE_DATA.InterfaceClassGuid");
static_assert(offsetof(plat::device_interface_data, flags) ==
                  offsetof(SP_DEVICE_INTERFACE_DATA, Flags),
              "SP_DEVICE_INTERFACE_DATA.Flags");
static_assert(offsetof(plat::device_interface_data, reserved) ==
                  offsetof(SP_DEVICE_INTERFACE_DATA, Reserved),
              "SP_DEVICE_INTERFACE_DATA.Reserved");

// Keeps the boundary's HID attributes bit-compatible with HIDD_ATTRIBUTES, so the record can be
// handed to HID.DLL by cast.
static_assert(sizeof(plat::hid_attributes) == sizeof(HIDD_ATTRIBUTES), "HIDD_ATTRIBUTES size");
static_assert(offsetof(plat::hid_attributes, size) == offsetof(HIDD_ATTRIBUTES, Size),
              "HIDD_ATTRIBUTES.Size");
static_assert(offsetof(plat::hid_attributes, vendor_id) == offsetof(HIDD_ATTRIBUTES, VendorID),
              "HIDD_ATTRIBUTES.VendorID");
static_assert(offsetof(plat::hid_attributes, product_id) == offsetof(HIDD_ATTRIBUTES, ProductID),
              "HIDD_ATTRIBUTES.ProductID");
static_assert(offsetof(plat::hid_attributes, version_number) ==
                  offsetof(HIDD_ATTRIBUTES, VersionNumber),
              "HIDD_ATTRIBUTES.VersionNumber");

namespace {

// Both helpers reinterpret the boundary records as system types; the checks above make this sound.
const GUID* sys(const plat::guid* g) { return reinterpret_cast<const GUID*>(g); }
PSP_DEVICE_INTERFACE_DATA sys(plat::device_interface_data* d) {
  return reinterpret_cast<PSP_DEVICE_INTERFACE_DATA>(d);
}

}  // namespace

namespace plat {

// No enumerator and no parent window. The set returned must be freed with
// setup_di_destroy_device_info_list; on failure the system returns INVALID_HANDLE_VALUE.
handle setup_di_get_class_devs(const guid* class_guid, std::uint32_t flags) {
  return SetupDiGetClassDevsA(sys(class_guid), nullptr, nullptr, flags);
}

// Indexes start at 0. data->size must hold the record's size before the call. Past the last
// interface it returns false, with ERROR_NO_MORE_ITEMS as the last error.
bool setup_di_enum_device_interfaces(handle set, const guid* class_guid, std::uint32_t index,
                                     device_interface_data* data) {
  return SetupDiEnumDeviceInterfaces(set, nullptr, sys(class_guid), index, sys(data)) != FALSE;
}

// Usually called twice. The first call passes no buffer and size 0, fails with
// ERROR_INSUFFICIENT_BUFFER and sets required. The second passes a buffer that large, whose
// leading size field holds the fixed detail record's size. No device-info record is asked for.
bool setup_di_get_device_interface_detail(handle set, device_interface_data* data, void* detail,
                                          std::uint32_t detail_size, std::uint32_t* required) {
  return SetupDiGetDeviceInterfaceDetailA(set, sys(data),
                                          static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail),
                                          detail_size, dword_ptr(required), nullptr) != FALSE;
}

bool setup_di_destroy_device_info_list(handle set) {
  return SetupDiDestroyDeviceInfoList(set) != FALSE;
}

}  // namespace plat
