// How the viewer's process keeps the memory of the pictures it shows.
#pragma once

// Keeps freed picture-sized blocks in the process's heap for the next picture instead of
// handing them back to the system at once. Stepping through photos allocates and frees blocks
// of tens of megabytes for every picture (the bitmap read, its image, its pixmap); given back
// and taken anew, each costs the system a fault per page and an unmap, most of a step's time.
// Blocks of pictures loaded on other threads come from that same heap. Called once, before
// the first picture and before the program starts a thread.
void KeepPictureMemoryInHeap();

// Gives the process's memory small pages, also where a plug-in asks for huge ones for its
// picture. A picture is written once into fresh memory; where the system returns free memory to
// a host (a virtual machine's free page reporting), a fresh huge page is mostly one the host
// has taken back, and filling it costs more than the faults small pages take. Pictures after the
// first reuse the heap's memory either way. Child processes (plug-in workers) inherit it.
void UseSmallPages();
