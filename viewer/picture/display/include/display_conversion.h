// Turning a picture in memory (SplitDib) into a picture that a window can show.
//
// The pixels are copied, so the SplitDib may be released as soon as a call returns. The colour
// table of a 1, 4 or 8-bit picture gives its colours. Pixel formats: 1, 4 and 8 bits with a
// colour table, 16 bits 5-5-5, 24 bits B-G-R, 32 bits B-G-R-X (the fourth byte is not shown, as
// a device bitmap has no alpha). Rows are bottom-up for a positive height, top-down for a
// negative one. When the blocks come from the platform layer's allocator, their real sizes bound
// what is read: a short colour table is read only as far as it goes (the missing colours are
// black) and a pixel block that is too small for the header gives no picture.
#pragma once

#include <QImage>
#include <QList>
#include <QPixmap>

#include "vistelle_dib.h"

namespace vistelle {

// The picture's pixels as an image, or a null image when the SplitDib has a missing field or
// a header that no picture can have. For 4 and 8 bits `palette` receives the 16 or 256 colours
// of the table; otherwise it is left as the caller set it.
QImage CreateDibBitmap(const SplitDib& dib, QList<QRgb>& palette);

// The same picture as CreateDibBitmap makes, taking over the blocks of `handles` (platform
// handles, locked or not), which is cleared. A 24-bit picture keeps its pixel block: the rows
// are turned upright in place and the image reads them as they are, so opening a large photo
// costs no second full-size block; the block is freed with the image's last copy. Any other
// depth is converted and both blocks are freed at once.
QImage AdoptDibBitmap(SplitDib& handles, QList<QRgb>& palette);

// Turns a bottom-up 24-bit picture top-down in its own pixel block (rows reversed, height made
// negative), so that AdoptDibBitmap later takes it as it is: a thread that loads a picture ahead
// of its window moves the memory off the window's own thread. False, and nothing changed, for
// any other picture.
bool TurnTopDown(const SplitDib& dib);

// The displayable picture for an image made by CreateDibBitmap or AdoptDibBitmap.
QPixmap CreatePictureObject(QImage bitmap);

// Fills `picture` with the picture of `dib`; leaves it untouched when no picture can be made.
// Returns 0.
int DibToPicture(const SplitDib& dib, QPixmap& picture);

// Bits per pixel of the primary screen; -1 when there is no screen.
int GetScreenColorBits();

}  // namespace vistelle
