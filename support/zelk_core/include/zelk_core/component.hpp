#pragma once
// The base of components: objects run through one entry operation with the named arguments of
// one run. Each component names its own argument map and answer types, so that a run of the
// wrong shape does not compile.
//
//   class Echo : public zelk_core::Component<std::map<std::string, std::string>, std::string> {
//    protected:
//     zelk::aio::Task<std::string> _run(std::map<std::string, std::string> kwargs) override;
//   };
#include <utility>

#include <zelk/aio/event_loop.hpp>

namespace zelk_core {

template <class Arguments, class Result>
class Component {
 public:
  using arguments_type = Arguments;
  using result_type = Result;

  virtual ~Component() = default;

  // Runs the component once: hands the named arguments to the entry operation.
  zelk::aio::Task<Result> run(Arguments kwargs) { return _run(std::move(kwargs)); }

 protected:
  // The entry operation that each component provides.
  virtual zelk::aio::Task<Result> _run(Arguments kwargs) = 0;

  Component() = default;
  Component(const Component&) = default;
  Component& operator=(const Component&) = default;
};

}  // namespace zelk_core
