#pragma once

#include "app/bridge.h"

#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace lumi {

// The desktop services the bridge uses, on GTK.
class GtkHost final : public Host {
public:
    std::string deviceName() override;
    void copyText(const std::string& text) override;
    // GtkFileChooserNative: the portal's FileChooser where one runs (in a sandbox,
    // or with GTK_USE_PORTAL=1), else GTK's own dialog.
    void chooseFolder(Chosen done) override;
    // The window the chooser is modal to.
    void setParent(GtkWindow* window) { parent_ = window; }

    // PRETTY_HOSTNAME from the text of an /etc/machine-info file, unquoted.
    static std::string prettyName(const std::string& machineInfo);

private:
    std::optional<std::string> name_;
    GtkWindow* parent_ = nullptr;
};

}  // namespace lumi
