#include "KeyboardCommands.h"

namespace vistrix {

KeyboardCommandRegistry& KeyboardCommandRegistry::shared() {
    static KeyboardCommandRegistry* registry = new KeyboardCommandRegistry;
    return *registry;
}

}  // namespace vistrix
