// How the viewer's process keeps the memory of the pictures it shows.
#pragma once

// Keeps freed picture-sized blocks in the process's heap for the next picture instead of
// handing them back to the system at once. Stepping through photos allocates and frees blocks
// of tens of megabytes for every picture (the bitmap read, its image, its pixmap); given back
// and taken anew, each costs the system a fault per page and an unmap, most of a step's time.
// Called once, before the first picture.
void KeepPictureMemoryInHeap();
