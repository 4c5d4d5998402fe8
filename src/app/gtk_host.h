#pragma once

#include "app/bridge.h"

#include <optional>
#include <string>

namespace lumi {

// The desktop services the bridge uses, on GTK.
class GtkHost final : public Host {
public:
    std::string deviceName() override;
    void copyText(const std::string& text) override;

    // PRETTY_HOSTNAME from the text of an /etc/machine-info file, unquoted.
    static std::string prettyName(const std::string& machineInfo);

private:
    std::optional<std::string> name_;
};

}  // namespace lumi
