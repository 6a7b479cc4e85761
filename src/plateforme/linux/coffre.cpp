/*
 * Reads, stores and erases secrets through libsecret, each entry being found by a service name and
 * an account key. The three operations are blocking calls, each made with a cancellable that a
 * helper thread triggers once a time limit passes, so the caller gets an error back. GLib errors
 * are turned into the program's own error type and freed on the way.
 */
#include "plateforme/coffre.h"
#include "commun/delais.h"
#include <chrono>
#include <condition_variable>
#include <libsecret/secret.h>
#include <mutex>
#include <thread>

namespace kelo::plateforme {

namespace {

SecretSchema const* schema()
{
    // Static because callers receive a pointer to it. The attribute names must match those passed
    // in the calls below, and the null name ends the list.
    static SecretSchema const valeur = {
        "fr.kelo.desktop.Secret",
        SECRET_SCHEMA_NONE,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "compte", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
    };
    return &valeur;
}

// Cancels `annulable` when the call outlives the store's limit: a locked keyring may wait
// for a prompt that nobody will ever answer.
class Minuteur {
public:
    explicit Minuteur(GCancellable* annulable)
        : m_fil([this, annulable] {
            std::unique_lock verrou(m_mutex);
            // wait_for returns the predicate's value: false means the delay ran out with the flag
            // still unset. The predicate also covers spurious wake-ups and a call that ended
            // before the wait began.
            if (!m_condition.wait_for(verrou, delais().coffre, [this] { return m_fini; }))
                g_cancellable_cancel(annulable);
        })
    {
    }
    ~Minuteur()
    {
        {
            // Set under the mutex, so the thread cannot test the flag, miss the notification and
            // then sleep out the whole delay.
            std::lock_guard verrou(m_mutex);
            m_fini = true;
        }
        m_condition.notify_all();
        m_fil.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_fini = false;
    // Declared last because members are built in this order: the thread starts at once and uses
    // the three above.
    std::thread m_fil;
};

// Owns one reference. Each method declares it before its Minuteur, so it is released only after
// the timer thread has been joined.
struct Annulable {
    GCancellable* pointeur = g_cancellable_new();
    ~Annulable() { g_object_unref(pointeur); }
};

Erreur erreur_de(GError* erreur, char const* defaut)
{
    Erreur resultat(erreur && erreur->message ? erreur->message : defaut);
    if (erreur)
        g_error_free(erreur);
    return resultat;
}

class CoffreSecretService final : public Coffre {
public:
    explicit CoffreSecretService(std::string service)
        : m_service(std::move(service))
    {
    }

    Resultat<std::optional<std::string>> lire(std::string_view cle) override
    {
        std::string compte(cle);
        Annulable annulable;
        Minuteur minuteur(annulable.pointeur);
        GError* erreur = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), annulable.pointeur, &erreur, "service", m_service.c_str(),
            "compte", compte.c_str(), nullptr);
        if (erreur)
            return echec(erreur_de(erreur, "secret service"));
        // No error and no secret means the entry does not exist: a success holding an empty
        // optional.
        if (!secret)
            return std::optional<std::string> {};
        std::string texte(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(texte));
    }

    Resultat<void> ecrire(std::string_view cle, std::string_view secret) override
    {
        std::string compte(cle);
        std::string texte(secret);
        std::string libelle = "Kelo Desktop (" + compte + ")";
        Annulable annulable;
        Minuteur minuteur(annulable.pointeur);
        GError* erreur = nullptr;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, libelle.c_str(), texte.c_str(),
            annulable.pointeur, &erreur, "service", m_service.c_str(), "compte", compte.c_str(), nullptr);
        // The copy of the secret is wiped before its memory goes back.
        std::fill(texte.begin(), texte.end(), '\0');
        if (!ok || erreur)
            return echec(erreur_de(erreur, "secret service"));
        return {};
    }

    Resultat<void> effacer(std::string_view cle) override
    {
        std::string compte(cle);
        Annulable annulable;
        Minuteur minuteur(annulable.pointeur);
        GError* erreur = nullptr;
        secret_password_clear_sync(schema(), annulable.pointeur, &erreur, "service", m_service.c_str(), "compte",
            compte.c_str(), nullptr);
        // The call's own result is not needed: it is also false when nothing matched, and erasing
        // an absent key counts as success.
        if (erreur)
            return echec(erreur_de(erreur, "secret service"));
        return {};
    }

private:
    std::string m_service;
};

}

std::unique_ptr<Coffre> coffre_systeme(std::string service)
{
    return std::make_unique<CoffreSecretService>(std::move(service));
}

}
