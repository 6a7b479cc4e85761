#pragma once
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelo {

// A value that is only reached under its own lock.
template<typename T>
class Protege {
public:
    Protege() = default;
    explicit Protege(T valeur)
        : m_valeur(std::move(valeur))
    {
    }

    // Runs `f` on the value under the lock and returns what `f` returns. Blocks while another holds it.
    template<typename F>
    decltype(auto) avec(F&& f)
    {
        std::lock_guard verrou(m_mutex);
        return std::forward<F>(f)(m_valeur);
    }

    // Runs `f` only when the lock is free at once; std::nullopt (or false for void) when it is busy.
    // Never call it from a thread that already holds this lock.
    template<typename F>
    auto essayer_avec(F&& f)
    {
        using R = std::invoke_result_t<F, T&>;
        std::unique_lock verrou(m_mutex, std::try_to_lock);
        if constexpr (std::is_void_v<R>) {
            if (!verrou.owns_lock())
                return false;
            std::forward<F>(f)(m_valeur);
            return true;
        } else {
            if (!verrou.owns_lock())
                return std::optional<R>{};
            return std::optional<R>(std::forward<F>(f)(m_valeur));
        }
    }

    // A copy taken under the lock.
    T copie()
    {
        std::lock_guard verrou(m_mutex);
        return m_valeur;
    }

private:
    std::mutex m_mutex;
    T m_valeur {};
};

}
