// A picture plug-in whose GetPicture and GetPreview misbehave in one way: GetPluginInfo,
// IsSupported (every file) and GetPictureInfo (a 1 x 1 picture) answer normally, so that the
// plug-in can be registered and a file set before the picture is asked for. misbehaving.cpp
// holds those entries and GetPreview; misbehaving_picture.cpp the GetPicture that misbehaves,
// which a plug-in of a GetPicture of its own leaves out.
#pragma once

// The plug-in's kind, used for its texts ("abort" gives the pattern "*.abort").
extern const char kMisbehaviour[];
// Never returns normally.
[[noreturn]] void Misbehave();
