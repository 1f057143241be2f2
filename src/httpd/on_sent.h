#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace httpd {

// A callable the server runs once it is done with an answer: after its last byte was handed to
// the kernel, after writing it failed, or when the answer is dropped unsent (the handler threw,
// the server stopped). An unrun one runs when destroyed or assigned over, so it cannot be
// missed; it is move-only and empties itself when run, so it cannot run twice. The callable
// must not throw.
class OnSent {
 public:
  OnSent() = default;
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, OnSent> && std::invocable<F&>) OnSent(F f)
      : run_(std::make_unique<Model<F>>(std::move(f))) {}
  OnSent(OnSent&&) noexcept = default;
  OnSent& operator=(OnSent&& other) noexcept {
    if (this != &other) {
      (*this)();
      run_ = std::move(other.run_);
    }
    return *this;
  }
  ~OnSent() { (*this)(); }

  // Runs the callable if it has not run yet.
  void operator()() noexcept {
    if (const std::unique_ptr<Concept> run = std::move(run_)) run->call();
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Concept> run_;
};

}  // namespace httpd
