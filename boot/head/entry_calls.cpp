// The C++ routines that the entry code calls, under the plain names the
// assembly uses. Each forwards its arguments unchanged.
#include "boot/coco/sev.h"
#include "boot/image/boot_param_page.h"
#include "boot/paging/ident_map.h"
#include "boot/paging/idt.h"
#include "boot/paging/paging_switch.h"

extern "C" {

void head_install_first_stage_idt() { install_first_stage_idt(); }

void head_sev_setup_early(boot_param_page* page) { sev_setup_early(page); }

void head_switch_paging_levels(boot_param_page* page, void* top_page) { switch_paging_levels(page, top_page); }

void head_install_second_stage_idt() { install_second_stage_idt(); }

void head_setup_identity_maps(boot_param_page* page) { setup_identity_maps(page); }

}
