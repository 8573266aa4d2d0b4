#include "input/injector.h"

namespace tovi::input {

base::Status SendSAS() {
  return base::Err("SendSAS поддерживается только на Windows");
}

}  // namespace tovi::input
