// What the parts of clsSusie share: the members' handler frame and the texts it stores.
#ifndef VISTELLE_CLSSUSIE_FRAME_H
#define VISTELLE_CLSSUSIE_FRAME_H

#include <QString>

#include <cstdint>

#include "clsSusie.h"
#include "plugin_gate.h"
#include "viewer_spi_support.h"

namespace vistelle::susie {

inline constexpr intptr_t kHeaderOffset = 128;  // a 128-byte header before the picture or archive data
inline constexpr int kInfoBufferLength = 255;    // characters a plug-in may write for an info number

// A member's label: the head, the argument and ")".
inline QString Label(const char* head, const QString& argument) {
  return QString::fromUtf8(head) + argument + QStringLiteral(")");
}

inline QString Label(const char* head, int64_t argument) { return Label(head, QString::number(argument)); }

// The error number base + n, wrapping like the 32-bit arithmetic it stands for.
inline int32_t NumberFromBase(int64_t n) {
  return static_cast<int32_t>(static_cast<uint32_t>(kSpiErrorBase) + static_cast<uint32_t>(n));
}

}  // namespace vistelle::susie

template <class Body, class Undo>
inline auto clsSusie::Handled(const QString& label, Body&& body, Undo&& undo) -> std::optional<decltype(body())> {
  try {
    const vistelle::PluginGateLock gate(vistelle::PluginGateLock::kMayGiveUp);
    return body();
  } catch (const SpiError& error) {
    lastError_ = error.number();
    StoreHandlerTexts(error.number(), error.description(), label, errorString_, errorFunction_);
  } catch (const std::exception& error) {
    lastError_ = 0;
    StoreHandlerTexts(error, label, errorString_, errorFunction_);
  }
  undo();
  return std::nullopt;
}

template <class Body>
inline auto clsSusie::Handled(const QString& label, Body&& body) -> std::optional<decltype(body())> {
  return Handled(label, std::forward<Body>(body), [] {});
}

#endif
