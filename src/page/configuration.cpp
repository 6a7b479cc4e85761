/*
 * Turns the application's JSON configuration into a checked `Configuration`, or into a message
 * that names the faulty key. Each section is read through a small typed reader, then tested
 * against stricter rules: version form, window sizes, script policy, rights, feed addresses and
 * public key. The first failure ends the analysis, so a caller gets either a complete
 * configuration or none. The version and key checks can also be called on their own, and a lookup
 * finds a window by its label.
 */
#include "page/configuration.h"
#include "commun/base64.h"
#include <cctype>
#include <charconv>
#include <fmt/format.h>

namespace kelo {

namespace {

// Reads one member of an object, naming the key in the refusal.
class Lecteur {
public:
    // `chemin` is put straight before the key in messages, so it carries its own final dot:
    // "securite." and "csp" give "securite.csp". It is empty for the root object.
    Lecteur(json const& objet, std::string chemin)
        : m_objet(objet)
        , m_chemin(std::move(chemin))
    {
    }

    Resultat<std::string> texte(std::string_view cle) const
    {
        auto it = m_objet.find(cle);
        if (it == m_objet.end() || !it->is_string())
            return echec(fmt::format("{}{}: texte attendu", m_chemin, cle));
        return it->get<std::string>();
    }

    Resultat<bool> booleen(std::string_view cle) const
    {
        auto it = m_objet.find(cle);
        if (it == m_objet.end() || !it->is_boolean())
            return echec(fmt::format("{}{}: booléen attendu", m_chemin, cle));
        return it->get<bool>();
    }

    Resultat<int> dimension(std::string_view cle) const
    {
        auto it = m_objet.find(cle);
        // The type is tested first, so the number is read only from an integer; 800.0 is refused.
        // The range 1 to 100000 is checked on 64 bits before the conversion to int, which it then
        // fits.
        if (it == m_objet.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0 || it->get<std::int64_t>() > 100000)
            return echec(fmt::format("{}{}: entier positif attendu", m_chemin, cle));
        return it->get<int>();
    }

    Resultat<std::vector<std::string>> textes(std::string_view cle) const
    {
        auto it = m_objet.find(cle);
        if (it == m_objet.end() || !it->is_array())
            return echec(fmt::format("{}{}: liste de textes attendue", m_chemin, cle));
        std::vector<std::string> valeurs;
        // One element of another type refuses the whole list; an empty list is accepted here, and
        // callers that need an entry test for it.
        for (auto const& element : *it) {
            if (!element.is_string())
                return echec(fmt::format("{}{}: liste de textes attendue", m_chemin, cle));
            valeurs.push_back(element.get<std::string>());
        }
        return valeurs;
    }

    std::string const& chemin() const { return m_chemin; }

private:
    // Held by reference, so the JSON object must outlive the reader.
    json const& m_objet;
    std::string m_chemin;
};

Resultat<CouleurRvb> analyser_couleur(std::string_view texte)
{
    // The exact length is checked first, so the reads of two digits below stay inside the text.
    if (texte.size() != 7 || texte[0] != '#')
        return echec("couleur #RRVVBB attendue");
    std::uint8_t composantes[3];
    for (int i = 0; i < 3; ++i) {
        auto debut = texte.data() + 1 + 2 * i;
        // from_chars stops at the first character that is not a digit, so the end is compared too:
        // "1g" would otherwise pass as 1. "#ff8000" gives 255, 128, 0.
        auto [fin, code] = std::from_chars(debut, debut + 2, composantes[i], 16);
        if (code != std::errc() || fin != debut + 2)
            return echec("couleur #RRVVBB attendue");
    }
    return CouleurRvb { composantes[0], composantes[1], composantes[2] };
}

// Every identifier label: letters, digits, '-' and '_', not empty; at least two labels.
bool identifiant_valide(std::string_view identifiant)
{
    int etiquettes = 0;
    std::size_t debut = 0;
    // The inclusive bound visits the empty label after a final dot, so "fr.kelo." is refused, as
    // is an empty text. "fr.kelo" counts two labels and passes.
    while (debut <= identifiant.size()) {
        auto fin = identifiant.find('.', debut);
        if (fin == std::string_view::npos)
            fin = identifiant.size();
        auto etiquette = identifiant.substr(debut, fin - debut);
        if (etiquette.empty())
            return false;
        for (char c : etiquette)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
                return false;
        ++etiquettes;
        debut = fin + 1;
    }
    return etiquettes >= 2;
}

// `rang` is the window's index from zero and serves only the messages, as in "fenetres[0].titre".
Resultat<ConfigurationFenetre> analyser_fenetre(json const& source, std::size_t rang)
{
    if (!source.is_object())
        return echec(fmt::format("fenetres[{}]: objet attendu", rang));
    Lecteur lire(source, fmt::format("fenetres[{}].", rang));
    ConfigurationFenetre fenetre;
    auto libelle = lire.texte("libelle");
    auto ouverte = lire.booleen("ouverteAuDemarrage");
    auto page = lire.texte("page");
    auto titre = lire.texte("titre");
    auto largeur = lire.dimension("largeur");
    auto hauteur = lire.dimension("hauteur");
    auto largeur_min = lire.dimension("largeurMin");
    auto hauteur_min = lire.dimension("hauteurMin");
    auto centree = lire.booleen("centree");
    auto fond = lire.texte("fond");
    auto redimensionnable = lire.booleen("redimensionnable");
    auto decorations = lire.booleen("decorations");
    auto visible = lire.booleen("visible");
    auto plein_ecran = lire.booleen("pleinEcran");
    auto agrandie = lire.booleen("agrandie");
    // All the members have been read by now, and the first error in this order is returned: with
    // both `titre` and `largeur` wrong, `titre` is named. Past this loop each result holds a
    // value, which the dereferences below rely on. A new member must be added to this list as
    // well.
    for (Erreur const* erreur : { libelle ? nullptr : &libelle.error(), ouverte ? nullptr : &ouverte.error(),
             page ? nullptr : &page.error(), titre ? nullptr : &titre.error(), largeur ? nullptr : &largeur.error(),
             hauteur ? nullptr : &hauteur.error(), largeur_min ? nullptr : &largeur_min.error(),
             hauteur_min ? nullptr : &hauteur_min.error(), centree ? nullptr : &centree.error(),
             fond ? nullptr : &fond.error(), redimensionnable ? nullptr : &redimensionnable.error(),
             decorations ? nullptr : &decorations.error(), visible ? nullptr : &visible.error(),
             plein_ecran ? nullptr : &plein_ecran.error(), agrandie ? nullptr : &agrandie.error() })
        if (erreur)
            return echec(*erreur);
    auto couleur = analyser_couleur(*fond);
    if (!couleur)
        return echec(fmt::format("{}fond: {}", lire.chemin(), couleur.error().message()));
    // Equal sizes are allowed: a minimum of 800 for a width of 800 passes, 801 does not.
    if (*largeur_min > *largeur || *hauteur_min > *hauteur)
        return echec(fmt::format("fenetres[{}]: la taille minimale dépasse la taille initiale", rang));
    // The two dots are refused anywhere in the text, so even "a..b.html" fails. The empty test
    // comes first because front() needs a character.
    if (page->empty() || page->front() == '/' || page->find("..") != std::string::npos)
        return echec(fmt::format("{}page: chemin relatif attendu", lire.chemin()));
    fenetre.libelle = *libelle;
    fenetre.ouverte_au_demarrage = *ouverte;
    fenetre.page = *page;
    fenetre.titre = *titre;
    fenetre.largeur = *largeur;
    fenetre.hauteur = *hauteur;
    fenetre.largeur_min = *largeur_min;
    fenetre.hauteur_min = *hauteur_min;
    fenetre.centree = *centree;
    fenetre.fond = *couleur;
    fenetre.redimensionnable = *redimensionnable;
    fenetre.decorations = *decorations;
    fenetre.visible = *visible;
    fenetre.plein_ecran = *plein_ecran;
    fenetre.agrandie = *agrandie;
    return fenetre;
}

// The policy must keep scripts to the embedded files: a script-src without 'self' or with
// 'unsafe-inline'/'unsafe-eval' or a remote source is refused.
Resultat<void> verifier_csp(std::string_view csp)
{
    if (csp.empty() || csp.find('\n') != std::string_view::npos)
        return echec("securite.csp: une ligne non vide attendue");
    // The trailing space in the search keeps "script-src-elem" from matching. The name must open
    // the policy or follow a space, so "img-src *;script-src 'self'" is refused for its missing
    // space.
    auto position = csp.find("script-src ");
    if (position == std::string_view::npos || (position > 0 && csp[position - 1] != ' '))
        return echec("securite.csp: directive script-src absente");
    auto fin = csp.find(';', position);
    // Cut at the next ';' so that other directives do not count: in "script-src 'none'; img-src
    // 'self'" the 'self' belongs to images and the policy is refused.
    auto directive = csp.substr(position, fin == std::string_view::npos ? std::string_view::npos : fin - position);
    if (directive.find("'self'") == std::string_view::npos)
        return echec("securite.csp: script-src doit garder 'self'");
    // These are searched as plain text within the directive, so "https:" also catches a full
    // address and "*" a wildcard host.
    for (std::string_view interdit : { "'unsafe-inline'", "'unsafe-eval'", "http:", "https:", "*" })
        if (directive.find(interdit) != std::string_view::npos)
            return echec(fmt::format("securite.csp: script-src ne doit pas contenir {}", interdit));
    return {};
}

}

// Accepts exactly three decimal numbers separated by dots: "0.4.12" gives 0, 4 and 12. Suffixes
// such as "1.2.3-beta" are refused at the end, when characters remain.
Resultat<VersionSemantique> analyser_version(std::string_view texte)
{
    std::uint64_t parties[3];
    char const* curseur = texte.data();
    char const* fin = texte.data() + texte.size();
    for (int i = 0; i < 3; ++i) {
        // Testing for a digit here also covers an empty text and a final dot, and leaves
        // from_chars overflow as its one way to fail.
        if (curseur == fin || !std::isdigit(static_cast<unsigned char>(*curseur)))
            return echec(fmt::format("version « {} » : x.y.z attendu", texte));
        // A lone zero is a valid part; a zero followed by another digit is not, so "1.0.3" passes
        // and "1.02.3" fails.
        if (*curseur == '0' && curseur + 1 != fin && std::isdigit(static_cast<unsigned char>(curseur[1])))
            return echec(fmt::format("version « {} » : zéro initial", texte));
        auto [suite, code] = std::from_chars(curseur, fin, parties[i]);
        if (code != std::errc())
            return echec(fmt::format("version « {} » : nombre trop grand", texte));
        curseur = suite;
        if (i < 2) {
            if (curseur == fin || *curseur != '.')
                return echec(fmt::format("version « {} » : x.y.z attendu", texte));
            ++curseur;
        }
    }
    if (curseur != fin)
        return echec(fmt::format("version « {} » : x.y.z attendu", texte));
    return VersionSemantique { parties[0], parties[1], parties[2] };
}

// Checks the form of the key without keeping the decoded bytes; the configuration stores the
// original Base64 text. There are two layers: the outer Base64 holds a two-line file, and that
// file's second line is Base64 again.
Resultat<void> verifier_cle_publique(std::string_view base64)
{
    // At four characters for three bytes, 152 characters decode to at most 114 bytes.
    if (base64.size() != 152)
        return echec("clé publique : 152 caractères Base64 attendus");
    auto fichier = decoder_base64(base64);
    if (!fichier)
        return echec("clé publique : Base64 invalide");
    auto saut = fichier->find('\n');
    if (saut == std::string::npos || !fichier->starts_with("untrusted comment:"))
        return echec("clé publique : ligne de commentaire attendue");
    std::string_view ligne_cle = std::string_view(*fichier).substr(saut + 1);
    // The file's last newline is optional; it is removed because it is not part of the inner
    // Base64.
    if (ligne_cle.ends_with('\n'))
        ligne_cle.remove_suffix(1);
    auto cle = decoder_base64(ligne_cle);
    // Algorithm "Ed", 8-byte key id, 32-byte Ed25519 key.
    if (!cle || cle->size() != 42 || !cle->starts_with("Ed"))
        return echec("clé publique : clé Ed25519 minisign attendue");
    return {};
}

// Fails on the first rule broken, in the order of the sections below. Values are mostly gathered
// in locals and copied at the end; the windows and the development address go in earlier, but a
// failure drops the whole local object.
Resultat<Configuration> analyser_configuration(json const& source)
{
    if (!source.is_object())
        return echec("objet attendu");
    Lecteur lire(source, "");
    Configuration configuration;
    auto nom_produit = lire.texte("nomProduit");
    // A missing key, another type and an empty text share one message here, unlike `description`,
    // which may be empty.
    if (!nom_produit || nom_produit->empty())
        return echec("nomProduit: texte non vide attendu");
    auto nom_programme = lire.texte("nomProgramme");
    if (!nom_programme || nom_programme->empty())
        return echec("nomProgramme: texte non vide attendu");
    auto version = lire.texte("version");
    if (!version)
        return echec(version.error());
    auto version_analysee = analyser_version(*version);
    if (!version_analysee)
        return echec(version_analysee.error());
    auto description = lire.texte("description");
    if (!description)
        return echec(description.error());
    auto identifiant = lire.texte("identifiant");
    if (!identifiant)
        return echec(identifiant.error());
    if (!identifiant_valide(*identifiant))
        return echec(fmt::format("identifiant « {} » : nom de domaine inversé attendu", *identifiant));

    auto fenetres = source.find("fenetres");
    if (fenetres == source.end() || !fenetres->is_array())
        return echec("fenetres: liste attendue");
    // Every window is analysed before the count is tested, so a fault inside a second window is
    // reported ahead of the fact that there are two.
    for (std::size_t rang = 0; rang < fenetres->size(); ++rang) {
        auto fenetre = analyser_fenetre((*fenetres)[rang], rang);
        if (!fenetre)
            return echec(fenetre.error());
        configuration.fenetres.push_back(std::move(*fenetre));
    }
    // The size is tested first, which keeps front() away from an empty list.
    if (configuration.fenetres.size() != 1 || configuration.fenetres.front().libelle != "principale")
        return echec("fenetres: exactement une fenêtre « principale » attendue");
    // The key must be present and false, since the main window is created by the set-up code and
    // not from this flag.
    if (configuration.fenetres.front().ouverte_au_demarrage)
        return echec("fenetres[0].ouverteAuDemarrage: la fenêtre principale est créée par la mise en place");

    auto securite = source.find("securite");
    if (securite == source.end() || !securite->is_object())
        return echec("securite: objet attendu");
    auto csp = Lecteur(*securite, "securite.").texte("csp");
    if (!csp)
        return echec(csp.error());
    if (auto verifiee = verifier_csp(*csp); !verifiee)
        return echec(verifiee.error());

    auto droits = source.find("droits");
    if (droits == source.end() || !droits->is_object())
        return echec("droits: objet attendu");
    Lecteur lire_droits(*droits, "droits.");
    auto fenetres_droits = lire_droits.textes("fenetres");
    if (!fenetres_droits)
        return echec(fenetres_droits.error());
    // The comparison is exact: an empty list, a second label or "principale" given twice are all
    // refused.
    if (*fenetres_droits != std::vector<std::string> { "principale" })
        return echec("droits.fenetres: la seule fenêtre « principale » attendue");
    auto locales = lire_droits.booleen("pagesLocalesSeulement");
    // Absent, of another type or false: each is refused, so this right cannot be widened through
    // the configuration.
    if (!locales || !*locales)
        return echec("droits.pagesLocalesSeulement: les droits ne vont qu’à la page embarquée");
    auto commandes_shell = lire_droits.textes("commandesShell");
    if (!commandes_shell)
        return echec(commandes_shell.error());
    // An empty list passes and grants no shell command; a name outside these three is an error
    // rather than being ignored.
    for (auto const& commande : *commandes_shell)
        if (commande != "glisser" && commande != "basculer_agrandissement" && commande != "focus")
            return echec(fmt::format("droits.commandesShell: commande « {} » inconnue du shell", commande));

    auto page = source.find("page");
    if (page != source.end() && page->is_object()) {
        auto url = page->find("urlDeveloppement");
        if (url != page->end()) {
            if (!url->is_string() || !url->get<std::string>().starts_with("http://127.0.0.1:"))
                return echec("page.urlDeveloppement: adresse http://127.0.0.1:port attendue");
            configuration.url_developpement = url->get<std::string>();
        }
    }

    auto maj = source.find("miseAJour");
    if (maj == source.end() || !maj->is_object())
        return echec("miseAJour: objet attendu");
    Lecteur lire_maj(*maj, "miseAJour.");
    auto flux = lire_maj.textes("flux");
    if (!flux)
        return echec(flux.error());
    if (flux->empty())
        return echec("miseAJour.flux: au moins une adresse attendue");
    for (auto const& adresse : *flux)
        if (!adresse.starts_with("https://") || adresse.size() <= 8)
            return echec(fmt::format("miseAJour.flux: adresse https attendue, pas « {} »", adresse));
    auto cle = lire_maj.texte("clePublique");
    if (!cle)
        return echec(cle.error());
    // Checking the key here reports a malformed one when the configuration is read, before an
    // update needs it.
    if (auto verifiee = verifier_cle_publique(*cle); !verifiee)
        return echec(fmt::format("miseAJour.clePublique: {}", verifiee.error().message()));

    // From here on nothing can be refused; each result dereferenced below was tested above.
    configuration.nom_produit = *nom_produit;
    configuration.nom_programme = *nom_programme;
    configuration.version = *version;
    configuration.version_analysee = *version_analysee;
    configuration.description = *description;
    configuration.identifiant = *identifiant;
    configuration.csp = *csp;
    configuration.commandes_shell = *commandes_shell;
    configuration.flux_mise_a_jour = *flux;
    configuration.cle_publique_mise_a_jour = *cle;
    return configuration;
}

// The pointer leads into `configuration.fenetres`, so it holds only while that object lives and
// its list is unchanged. An unknown label gives nullptr, which the caller must test.
ConfigurationFenetre const* trouver_fenetre(Configuration const& configuration, std::string_view libelle)
{
    for (auto const& fenetre : configuration.fenetres)
        if (fenetre.libelle == libelle)
            return &fenetre;
    return nullptr;
}

}
