/*
 * Finds the latest published version, streams a download to disk, and computes and reads SHA-256
 * digests. Requests start from the same HTTP options, and the version lookup adds an overall limit
 * of its own. A download passes through two callbacks: one judges the status and opens the
 * destination, the other writes each piece, and both leave the cause of a stop in local variables
 * read once the request has ended. Digests are produced, read from a checksum file and checked in
 * lower case, so that they can be compared as plain text.
 */
#include "installation/telechargement.h"
#include "agent/version.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include "commun/url.h"
#include "commun/utf8.h"
#include "installation/controle.h"
#include "plateforme/dossiers.h"
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <openssl/evp.h>

namespace kelo {

namespace {

// unique_ptr never calls its deleter on null, so fclose is not reached when fopen failed. The
// result of fclose is dropped here, which suits reads and abandoned writes; a finished download
// closes its file by hand.
struct FermerFichier {
    void operator()(std::FILE* fichier) const { std::fclose(fichier); }
};
using Fichier = std::unique_ptr<std::FILE, FermerFichier>;

std::string texte_statut(long statut)
{
    // Callers pass only statuses that statut_en_erreur accepted, so 503 gives the server text and
    // 404 the client text.
    if (statut >= 500)
        return fmt::format("HTTP status server error ({})", statut);
    return fmt::format("HTTP status client error ({})", statut);
}

// Redirect statuses such as 302 are not errors here, nor is anything from 600 up.
bool statut_en_erreur(long statut) { return statut >= 400 && statut <= 599; }

}

std::string url_base()
{
    auto valeur = plateforme::variable_environnement("KELO_DESKTOP_BASE_URL");
    if (valeur && est_utf8(*valeur)) {
        std::string_view texte = *valeur;
        // Plain http only to this computer, by the host the client would reach: a text prefix
        // would also let "http://localhost.example.org" through.
        if (texte.starts_with("https://") || adresse_http_locale(texte)) {
            // Paths are appended with their own leading slash, so every trailing slash goes, not
            // just one.
            while (texte.ends_with('/'))
                texte.remove_suffix(1);
            return std::string(texte);
        }
    }
    return fmt::format("https://{}", hote_site_editeur);
}

OptionsHttp options_http_installation(Signal const* annulation)
{
    OptionsHttp options;
    options.connexion = delais().http_telechargement_connexion;
    // No overall limit, but a stalled or trickling server does not hold the installation.
    options.silence = delais().http_telechargement_lenteur;
    options.debit_minimal = OptionsHttp::DebitMinimal { debit_plancher_telechargement, delais().http_telechargement_lenteur };
    options.avec_agent_utilisateur = true;
    options.annulation = annulation;
    return options;
}

Resultat<std::string> lire_derniere_version(Signal const* annulation)
{
    OptionsHttp options = options_http_installation(annulation);
    // The shared options set no overall limit because an archive may take long; this small text
    // gets one.
    options.total = delais().derniere_version_total;
    RequeteHttp requete;
    requete.url = url_base() + "/releases/latest.txt";
    auto reponse = envoyer_http(requete, options);
    // Tested before the reply, so a cancelled request is told as a cancel whatever the client
    // returned.
    if (annulation && annulation->declenche())
        return echec(erreur_annulation());
    if (!reponse)
        return echec(reponse.error().en_erreur());
    if (statut_en_erreur(reponse->statut))
        return echec(texte_statut(reponse->statut));
    // Trimmed before the check, so the line end a text file usually carries is not part of the
    // returned version. Invalid UTF-8 is replaced first, which keeps the error message below
    // readable.
    std::string texte(rogner(utf8_avec_remplacement(reponse->corps)));
    if (!version_valide(texte))
        return echec(fmt::format("Le fichier latest.txt publié est invalide (« {} »).", texte));
    return texte;
}

Resultat<Telechargement> telecharger_fichier(std::string const& url, std::filesystem::path const& destination,
    Signal const* annulation)
{
    Fichier fichier;
    std::optional<Erreur> erreur_ecriture;
    std::optional<long> statut_refuse;
    Telechargement bilan;

    RequeteHttp requete;
    requete.url = url;
    // Both callbacks capture this function's locals by reference, so the request must not be used
    // after the function returns.
    requete.sur_entetes = [&](long statut, std::vector<EnteteHttp> const&) {
        if (statut_en_erreur(statut)) {
            statut_refuse = statut;
            return false;
        }
        // Opened only now, so a refused download leaves an earlier file as it was.
        fichier.reset(std::fopen(destination.c_str(), "wbe"));
        if (!fichier) {
            erreur_ecriture = erreur_os();
            return false;
        }
        return true;
    };
    requete.sur_donnees = [&](std::string_view morceau) {
        // No cause is noted for a cancel: the signal itself is tested again after the request.
        if (annulation && annulation->declenche())
            return false;
        // A short count from fwrite is a failed write. The system's error is taken at once, before
        // another call can change errno.
        if (std::fwrite(morceau.data(), 1, morceau.size(), fichier.get()) != morceau.size()) {
            erreur_ecriture = erreur_os();
            return false;
        }
        bilan.octets += morceau.size();
        return true;
    };

    auto reponse = envoyer_http(requete, options_http_installation(annulation));
    // The causes noted by the callbacks come before the client's own result, because returning
    // false stops the transfer without saying why. A write error also wins over a cancel that
    // fires at the same time.
    if (erreur_ecriture)
        return echec(std::move(*erreur_ecriture));
    if (statut_refuse)
        return echec(Erreur(texte_statut(*statut_refuse)).contexte(fmt::format("téléchargement de {}", url)));
    if (annulation && annulation->declenche())
        return echec(erreur_annulation());
    if (!reponse) {
        // Before the answer began, the failure is the request's; after it, the stream's.
        Erreur erreur = reponse.error().en_erreur();
        // An open file shows that the headers were accepted.
        if (!fichier)
            return echec(std::move(erreur).contexte(fmt::format("téléchargement de {}", url)));
        return echec(std::move(erreur));
    }
    if (statut_en_erreur(reponse->statut))
        return echec(Erreur(texte_statut(reponse->statut)).contexte(fmt::format("téléchargement de {}", url)));
    if (!fichier) {
        // An answer with no body at all: the destination is still made, empty.
        fichier.reset(std::fopen(destination.c_str(), "wbe"));
        if (!fichier)
            return echec(erreur_os());
    }
    // stdio buffers the last bytes, so a full disk may show only at this point; without the check
    // a truncated file would count as a success.
    if (std::fflush(fichier.get()) != 0)
        return echec(erreur_os());
    // Released before closing, so the deleter cannot close the same FILE twice, and fclose's
    // result can still be reported.
    std::FILE* brut = fichier.release();
    if (std::fclose(brut) != 0)
        return echec(erreur_os());
    return bilan;
}

Resultat<std::string> empreinte_flux(std::FILE* fichier)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> contexte(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!contexte || EVP_DigestInit_ex(contexte.get(), EVP_sha256(), nullptr) != 1)
        return echec("SHA-256 indisponible");
    std::vector<unsigned char> bloc(65536);
    for (;;) {
        std::size_t lu = std::fread(bloc.data(), 1, bloc.size(), fichier);
        if (lu > 0)
            EVP_DigestUpdate(contexte.get(), bloc.data(), lu);
        // A short read means end of file or an error, and only ferror tells them apart. A file of
        // exactly 65536 bytes takes a second read, which returns 0 and ends the loop; an empty
        // file yields the digest of no data.
        if (lu < bloc.size()) {
            if (std::ferror(fichier))
                return echec(erreur_os());
            break;
        }
    }
    unsigned char resume[EVP_MAX_MD_SIZE];
    unsigned int taille = 0;
    EVP_DigestFinal_ex(contexte.get(), resume, &taille);
    static constexpr char chiffres[] = "0123456789abcdef";
    std::string texte;
    texte.reserve(taille * 2);
    for (unsigned int i = 0; i < taille; ++i) {
        // High half first: byte 0xa7 becomes "a7". The 32 bytes of SHA-256 thus give the 64
        // characters empreinte_valide expects.
        texte.push_back(chiffres[resume[i] >> 4]);
        texte.push_back(chiffres[resume[i] & 0x0f]);
    }
    return texte;
}

Resultat<std::string> empreinte_fichier(std::filesystem::path const& chemin)
{
    Fichier fichier(std::fopen(chemin.c_str(), "rbe"));
    if (!fichier)
        return echec(erreur_os());
    return empreinte_flux(fichier.get());
}

FichierEmpreinte lire_fichier_empreinte(std::string_view texte)
{
    // `reste` is a view into this string, which must therefore live until the words have been
    // copied out.
    std::string lisible = utf8_avec_remplacement(texte);
    std::vector<std::string> mots;
    std::string_view reste = lisible;
    // The words are split at ASCII white space: the digest and the name are ASCII in practice,
    // and a non-ASCII blank inside a name only makes the name differ.
    auto blanc = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    // Stops after two words, so "ABC1  *paquet.tar extra" gives the digest "abc1" and the name
    // "paquet.tar". Empty or blank text leaves both fields empty, and the digest's form is left to
    // empreinte_valide.
    while (mots.size() < 2) {
        while (!reste.empty() && blanc(reste.front()))
            reste.remove_prefix(1);
        if (reste.empty())
            break;
        std::size_t fin = 0;
        while (fin < reste.size() && !blanc(reste[fin]))
            ++fin;
        mots.emplace_back(reste.substr(0, fin));
        reste.remove_prefix(fin);
    }
    FichierEmpreinte resultat;
    if (!mots.empty())
        resultat.empreinte = minuscules_ascii(mots[0]);
    if (mots.size() > 1) {
        std::string_view nom = mots[1];
        while (nom.starts_with('*'))
            nom.remove_prefix(1);
        resultat.nom = std::string(nom);
    }
    return resultat;
}

bool empreinte_valide(std::string_view empreinte)
{
    if (empreinte.size() != 64)
        return false;
    // Upper-case digits are refused, so a digest has to be lower-cased first, as
    // lire_fichier_empreinte does.
    for (char c : empreinte)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}
