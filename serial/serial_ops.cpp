// The serial driver behind the common dispatcher.
#include "frame/driver_ops.h"
#include "serial/model_profile.h"
#include "serial/serial_driver.h"

namespace {

// Settings first, then the transport: both are returned to their freshly constructed values.
void reset_loaded() {
  serial_settings_reset_loaded();
  serial_transport_reset_loaded();
}

}  // namespace

// The entries are positional and must follow driver_ops's field order. The 0 leaves one entry
// empty. The first two lambdas return profile strings chosen when the driver is built.
const driver_ops driver = {
    [] { return profile.ident; },
    [] { return profile.version; },
    op_config_dialog,
    op_channel_label,
    serial_close_run,
    serial_start_run,
    save_serial_settings,
    op_channel_ready,
    op_speed_code,
    op_channel_state,
    op_receive,
    0,
    op_tx_buffer,
    op_send,
    op_get_txdelay,
    op_bitrate,
    op_set_txdelay,
    reset_loaded,
};
