// The blend blit: combines a rectangle of one Surface into a rectangle of another, converting
// between any two of the eight pixel layouts on the fly, in one of eight modes with a global
// alpha of 0-255. Skins, icons and portal pictures reach a canvas through mode 6; tiled skin
// strips and single-line text through mode 7; wrapped text through mode 0.
//
// The block processed is as large as the smaller of the two rects, the rects aligned at their
// top-left corners; it is clipped to both surfaces (what falls off either is dropped from both),
// and when source and destination share memory the walk order reads every source pixel before
// it is overwritten (toolkit/gfx/block_walk.h). Each pixel is read by depth, decoded by its
// layout into 0xAARRGGBB, combined, encoded in the destination layout and written back.
// Divisions by 255 use div255 (toolkit/gfx/pixel.h).
#pragma once

#include "toolkit/gfx/surface.h"

#include <cstdint>

enum BlendMode : int32_t {
    // Copy. Equal depths without alpha on either side: the bytes (surface_copy_rect, whose
    // refusal of rects of different sizes is the result). Equal depths with alpha on either
    // side: the first three bytes of each source pixel, the destination's fourth byte kept.
    // Different depths into an alpha destination: decoded and re-encoded, destination alpha
    // kept. Other depth changes by depth alone (32/24-bit values as 0x..RRGGBB, 16-bit words as
    // 5-6-5 with red on top; 0xFF on top of a 32-bit result).
    BLEND_COPY = 0,
    BLEND_AND = 1,      // each colour channel source AND destination; destination alpha kept
    BLEND_AND_NOT = 2,  // source AND NOT destination
    BLEND_XOR = 3,      // source XOR destination
    BLEND_OR = 4,       // source OR destination
    BLEND_NONE = 5,     // draws nothing
    // Source alpha blend (destination alpha kept). At global alpha 255: a source without alpha
    // is copied as mode 0; a 32-bit layout-5 source with alpha and colour key onto a 32-bit
    // destination stores every non-zero source word unchanged; otherwise a channel is the
    // source's where the source alpha is 255, the destination's where it is 0, else
    // div255(as x Cs + (255 - as) x Cd). Below 255 the source alpha is first scaled, as' =
    // div255(g x as) (as = g for a source without alpha), and the channel is
    // div255(as' x Cs + (255 - as') x Cd).
    BLEND_ALPHA = 6,
    // Alpha compose. At global alpha 255: a source without alpha is copied as mode 0; between two
    // surfaces with alpha it is a byte copy (surface_copy_rect); into a destination without alpha
    // a channel is div255(as x Cs + (255 - as) x Cd) and the alpha div255(Ad x (255 - as) +
    // as x as). Below 255 the channels follow mode 6 and the alpha is as' + div255(Ad x
    // (255 - as')) (with as' = div255(g x as) for a source with alpha, and div255(Ad x (255 - g) +
    // g x As) for one without).
    BLEND_COMPOSE = 7,
};

// TK_FAILED for a null or bufferless surface or rect, and (after the rect checks) for a mode
// outside 0-7, or when the two areas share memory with different strides or depths. TK_OK, with
// nothing drawn, when either rect is empty or nothing of the block lies inside both surfaces.
// Otherwise TK_OK, except where mode 0 or 7 hands the work to surface_copy_rect and that refuses.
// An alpha outside 0-255 is taken as the nearest end.
[[nodiscard]] int32_t gfx_surface_blend(Surface* destination, const Surface* source, const Rect* destination_rect,
                          const Rect* source_rect, int32_t alpha, int32_t mode);
