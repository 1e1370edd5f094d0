#include "road_64.h"

#include "identity_map.h"
#include "loader_entry.h"
#include "options.h"

image_jump prepare_road_64(const options& opt, uint64_t block_address) {
    image_jump jump = {};
    jump.entry = uint32_t(opt.run) + uint32_t(opt.entry64);
    jump.block = uint32_t(block_address);
    jump.pml4 = build_identity_map(opt.map_limit);
    return jump;
}

void enter_road_64(const image_jump& jump) { enter_image_64(jump.entry, jump.block, jump.pml4); }
