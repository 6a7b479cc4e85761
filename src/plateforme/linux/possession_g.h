#pragma once
// Linux only: ownership of the GLib values the shell hands to WebKit and GIO.
#include <glib.h>
#include <string>

namespace kelo::plateforme {

// One reference to a GVariant, never a floating one. A floating variant given to a function
// that does not consume it (WebKit's call of a page function) is never freed; a variant held
// here is released with its holder, whatever the callee did with it.
class VariantG {
public:
    VariantG() = default;
    VariantG(VariantG const&) = delete;
    VariantG& operator=(VariantG const&) = delete;
    VariantG(VariantG&& autre) noexcept;
    VariantG& operator=(VariantG&& autre) noexcept;
    ~VariantG();

    // Takes over `valeur`: a new floating variant (g_variant_new…, g_variant_dict_end) is sunk,
    // a reference the caller owns (a full-transfer result) is adopted as it stands.
    static VariantG prendre(GVariant* valeur);

    // Borrowed: valid while this holder lives; null for an empty holder.
    GVariant* get() const { return m_valeur; }
    explicit operator bool() const { return m_valeur != nullptr; }

private:
    explicit VariantG(GVariant* possede)
        : m_valeur(possede)
    {
    }
    GVariant* m_valeur = nullptr;
};

// The named arguments of a page function (an a{sv} dictionary), built key by key.
class ArgumentsG {
public:
    ArgumentsG();
    ArgumentsG(ArgumentsG const&) = delete;
    ArgumentsG& operator=(ArgumentsG const&) = delete;
    ~ArgumentsG();

    // The dictionary takes its own reference to `valeur`.
    void inserer(char const* cle, VariantG const& valeur);
    // A GVariant string is UTF-8 without NUL: other text is mended (U+FFFD), never dropped.
    void inserer_texte(char const* cle, std::string const& valeur);
    // The dictionary, owned; the builder is empty afterwards.
    VariantG finir();

private:
    GVariantDict m_dictionnaire;
};

}
