// Message boxes, replaceable so that tests can answer them.
#pragma once

#include <QString>
#include <QWidget>

#include "platform/hook.h"

namespace korvane::gui {

enum class BoxKind {
  Information,   // OK
  Error,         // OK
  Question,      // Yes / No
  Warning,       // Yes / No
};

// True when a Yes/No box was answered Yes (always true for the others).
extern platform::Hook<bool(QWidget* owner, BoxKind kind, const QString& caption,
                           const QString& text)>
    messageBox;

}  // namespace korvane::gui
