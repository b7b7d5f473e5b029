// The record for loaders that boot_header::image_info_offset points to.
#include "boot/image/boot_header.h"
#include "boot/image/boot_param_page.h"

extern "C" {
extern const image_info_record image_info;
[[gnu::used, gnu::section(".rodata.image_info"), gnu::aligned(4)]]
const image_info_record image_info = {
    {'Q', 'T', 'o', 'P'}, 0x10, 0x10,
    static_cast<std::uint32_t>(chain_type::chain_indirect) | 9};
}
