#include "road_32.h"

#include "loader_entry.h"
#include "options.h"

namespace {

// Data selectors of the loader's descriptor table (entry.S).
constexpr uint32_t flat_data_selector = 0x18;
constexpr uint32_t own_data_selector = 0x28;  // preset=1 and own_data=1

}  // namespace

image_jump prepare_road_32(const options& opt, uint64_t block_address) {
    image_jump jump = {};
    jump.entry = uint32_t(opt.run);
    jump.block = uint32_t(block_address);
    jump.data_selector = opt.preset || opt.own_data ? own_data_selector : flat_data_selector;
    return jump;
}

void enter_road_32(const image_jump& jump) { enter_image_32(jump.entry, jump.block, jump.data_selector); }
