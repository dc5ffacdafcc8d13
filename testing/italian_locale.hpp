// The process locale set to Italian for one test and given back after it: the program runs
// under its users' locale (Qt makes it the process's own at start), and a text that a formatter
// writes through it would read "1,5" where the program writes "1.5".
#pragma once

#include <clocale>
#include <string>

namespace pomeli::testing {

class ItalianLocale {
  public:
    ItalianLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
        set_ = std::setlocale(LC_ALL, "it_IT.UTF-8") != nullptr;
    }
    ItalianLocale(const ItalianLocale&) = delete;
    ItalianLocale& operator=(const ItalianLocale&) = delete;
    ~ItalianLocale() { std::setlocale(LC_ALL, saved_.c_str()); }

    // False on a machine where scripts/install-deps has not generated it_IT.UTF-8.
    bool set() const { return set_; }

  private:
    std::string saved_;
    bool set_ = false;
};

} // namespace pomeli::testing
