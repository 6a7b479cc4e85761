#include "plateforme/linux/possession_g.h"
#include <utility>

namespace kelo::plateforme {

VariantG::VariantG(VariantG&& autre) noexcept
    : m_valeur(std::exchange(autre.m_valeur, nullptr))
{
}

VariantG& VariantG::operator=(VariantG&& autre) noexcept
{
    if (this != &autre) {
        if (m_valeur)
            g_variant_unref(m_valeur);
        m_valeur = std::exchange(autre.m_valeur, nullptr);
    }
    return *this;
}

VariantG::~VariantG()
{
    if (m_valeur)
        g_variant_unref(m_valeur);
}

VariantG VariantG::prendre(GVariant* valeur)
{
    // take_ref, not ref_sink: on a reference that is not floating, ref_sink would add one.
    return VariantG(valeur ? g_variant_take_ref(valeur) : nullptr);
}

ArgumentsG::ArgumentsG() { g_variant_dict_init(&m_dictionnaire, nullptr); }

ArgumentsG::~ArgumentsG() { g_variant_dict_clear(&m_dictionnaire); }

void ArgumentsG::inserer(char const* cle, VariantG const& valeur)
{
    if (valeur)
        g_variant_dict_insert_value(&m_dictionnaire, cle, valeur.get());
}

void ArgumentsG::inserer_texte(char const* cle, std::string const& valeur)
{
    // Without this, g_variant_new_string would make no value and the page would miss the
    // argument. JSON text is valid already.
    if (g_utf8_validate(valeur.data(), static_cast<gssize>(valeur.size()), nullptr)) {
        inserer(cle, VariantG::prendre(g_variant_new_string(valeur.c_str())));
        return;
    }
    char* reparee = g_utf8_make_valid(valeur.data(), static_cast<gssize>(valeur.size()));
    inserer(cle, VariantG::prendre(g_variant_new_string(reparee)));
    g_free(reparee);
}

VariantG ArgumentsG::finir()
{
    auto valeur = VariantG::prendre(g_variant_dict_end(&m_dictionnaire));
    // Ready for another use, as after construction.
    g_variant_dict_init(&m_dictionnaire, nullptr);
    return valeur;
}

}
