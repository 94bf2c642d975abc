// Module loggers obtained from the host's logger utility.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <utility>

namespace orv {

namespace nb = nanobind;

enum LogLevel : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

class Logger {
public:
    // Binds the module logger: orvia_core.utils.logger.get_logger(name).
    void init(const char *module_name);
    // Binds an existing logging.Logger.
    void bind(nb::handle logger);

    nb::handle obj() const { return nb::handle(logger_); }
    bool enabled(int level) const;

    // Logs `fmt % args` (printf-style, formatted by the logging module) when
    // the level is enabled.
    template <typename... A>
    void log(int level, const char *fmt, A &&...args) const {
        if (!enabled(level)) return;
        emit(level, fmt, nb::make_tuple(std::forward<A>(args)...), false);
    }
    // Same, with the exception being handled attached (exc_info=True).
    template <typename... A>
    void log_exc(int level, const char *fmt, A &&...args) const {
        if (!enabled(level)) return;
        emit(level, fmt, nb::make_tuple(std::forward<A>(args)...), true);
    }
    template <typename... A> void debug(const char *f, A &&...a) const { log(DEBUG, f, std::forward<A>(a)...); }
    template <typename... A> void info(const char *f, A &&...a) const { log(INFO, f, std::forward<A>(a)...); }
    template <typename... A> void warning(const char *f, A &&...a) const { log(WARNING, f, std::forward<A>(a)...); }
    template <typename... A> void error(const char *f, A &&...a) const { log(ERROR, f, std::forward<A>(a)...); }

private:
    void emit(int level, const char *fmt, nb::tuple args, bool exc_info) const;
    PyObject *logger_ = nullptr;  // kept for the life of the process
};

}  // namespace orv
