#pragma once
// What the tunnels read of the control connection they belong to. The control side implements
// it and hands it to every entry of the tunnels; the tunnels know nothing else of that side.

#include <string>

namespace bridge::tunnel {

// Each read may come from any thread: implementations synchronise their own state.
class ControlView {
 public:
  virtual ~ControlView() = default;

  // The id the server gave this client in AuthResp; a proxy connection registers with it.
  virtual std::string ClientId() const = 0;
  // The current bridge token; a proxy connection registers with it.
  virtual std::string Token() const = 0;
  // What a tunnel's local leg dials: the local proxy's address of the current bridge, empty
  // until a bridge is set up.
  virtual std::string BridgeLocalAddr() const = 0;
};

}  // namespace bridge::tunnel
