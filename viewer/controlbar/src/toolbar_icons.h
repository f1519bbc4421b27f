// The pictures of the control bar's tool bar, drawn as shapes so that they stay sharp at any
// size and follow the palette (grey when a button is disabled).
#pragma once

#include <QIcon>

#include <vector>

namespace vistelle {

// ImageList1 of the control bar, by image number from 1: the seven play buttons in tool bar
// order, then the roll button's two faces (8 while rolled up, 9 while rolled down), then
// close, extract, convert and delete.
enum ToolImage : int {
  kImagePlayBackFast = 1,
  kImagePlayBack,
  kImagePlayBackOne,
  kImageStop,
  kImagePlayOne,
  kImagePlay,
  kImagePlayFast,
  kImageRollDown,
  kImageRollUp,
  kImageClose,
  kImageExtract,
  kImageConvert,
  kImageDelete,
  kImageCount = kImageDelete
};

// The icon of image `image`; a null icon for a number outside 1..kImageCount.
QIcon ToolBarImage(int image);

}  // namespace vistelle
