// What the page model's layout and drawing share: the text style an item is measured and drawn
// with.
#pragma once

#include "toolkit/page/page_model.h"
#include "toolkit/text/font.h"

// The item's label style: its font at its size, never bold, underlined as the item says, in its
// colour. The handle points into the record, so the record must stay where it was filled.
struct PageTextStyle {
    FontDesc desc;
    FontHandle handle;
    TextStyle style;
};
void page_text_style(const PageElement* element, PageTextStyle* out);
