<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR" sourcelanguage="en">
<context>
    <name>Lum7Zip</name>
    <message>
        <source>Could not get underlying device</source>
        <translation>Impossible d&apos;obtenir le périphérique sous-jacent</translation>
    </message>
    <message>
        <source>Read header failed</source>
        <translation>La lecture de l&apos;en-tête a échoué</translation>
    </message>
    <message>
        <source>Check signature failed</source>
        <translation>La vérification de la signature a échoué</translation>
    </message>
    <message>
        <source>Bad CRC</source>
        <translation>CRC incorrect</translation>
    </message>
    <message>
        <source>Next header size is too big</source>
        <translation>La taille de l&apos;en-tête suivant est trop grande</translation>
    </message>
    <message>
        <source>Next header size is less than zero</source>
        <translation>La taille de l&apos;en-tête suivant est négative</translation>
    </message>
    <message>
        <source>Failed read next header size; should read %1, read %2</source>
        <translation>Échec de la lecture de l&apos;en-tête suivant&#xa0;; %1 octets attendus, %2 lus</translation>
    </message>
    <message>
        <source>Bad next header CRC</source>
        <translation>CRC de l&apos;en-tête suivant incorrect</translation>
    </message>
    <message>
        <source>Error in header</source>
        <translation>Erreur dans l&apos;en-tête</translation>
    </message>
    <message>
        <source>Wrong header type</source>
        <translation>Type d&apos;en-tête incorrect</translation>
    </message>
    <message>
        <source>Not implemented</source>
        <translation>Non implémenté</translation>
    </message>
    <message>
        <source>Error while reading main streams information</source>
        <translation>Erreur lors de la lecture des informations des flux principaux</translation>
    </message>
    <message>
        <source>Error while reading header</source>
        <translation>Erreur lors de la lecture de l&apos;en-tête</translation>
    </message>
    <message>
        <source>Error reading modification time</source>
        <translation>Erreur lors de la lecture de la date de modification</translation>
    </message>
    <message>
        <source>Error reading MTime</source>
        <translation>Erreur lors de la lecture de la date de modification (MTime)</translation>
    </message>
    <message>
        <source>Invalid</source>
        <translation>Non valide</translation>
    </message>
    <message>
        <source>Failed while encoding header</source>
        <translation>Échec lors de l&apos;encodage de l&apos;en-tête</translation>
    </message>
    <message>
        <source>Application error: 7-Zip file must be open before being written into</source>
        <translation>Erreur de l&apos;application&#xa0;: le fichier 7-Zip doit être ouvert avant d&apos;y écrire</translation>
    </message>
    <message>
        <source>Application error: attempted to write into non-writable 7-Zip file</source>
        <translation>Erreur de l&apos;application&#xa0;: tentative d&apos;écriture dans un fichier 7-Zip non accessible en écriture</translation>
    </message>
    <message>
        <source>No file currently selected</source>
        <translation>Aucun fichier n&apos;est actuellement sélectionné</translation>
    </message>
    <message>
        <source>Read size failed</source>
        <translation>La lecture de la taille a échoué</translation>
    </message>
    <message>
        <source>The archive ends before the data of its files</source>
        <translation>L&apos;archive se termine avant les données de ses fichiers</translation>
    </message>
    <message>
        <source>The compressed data is damaged</source>
        <translation>Les données compressées sont endommagées</translation>
    </message>
    <message>
        <source>Could not read the packed data</source>
        <translation>Impossible de lire les données compressées</translation>
    </message>
    <message>
        <source>The coders of a folder do not fit together</source>
        <translation>Les codeurs d&apos;un dossier ne s&apos;accordent pas</translation>
    </message>
    <message>
        <source>Unsupported method: %1</source>
        <translation>Méthode non prise en charge&#xa0;: %1</translation>
    </message>
    <message>
        <source>Decoding needs %1 bytes of memory, more than the limit</source>
        <translation>Le décodage demande %1 octets de mémoire, plus que la limite</translation>
    </message>
    <message>
        <source>CRC mismatch in the decoded data</source>
        <translation>CRC incorrect dans les données décodées</translation>
    </message>
    <message>
        <source>CRC mismatch in %1</source>
        <translation>CRC incorrect dans %1</translation>
    </message>
    <message>
        <source>The archive is closed</source>
        <translation>L&apos;archive est fermée</translation>
    </message>
    <message>
        <source>Invalid name: it holds a NUL character</source>
        <translation>Nom invalide&#xa0;: il contient un caractère NUL</translation>
    </message>
    <message>
        <source>Invalid name: it is empty</source>
        <translation>Nom invalide&#xa0;: il est vide</translation>
    </message>
    <message>
        <source>Invalid link target: it holds a NUL character</source>
        <translation>Cible de lien invalide&#xa0;: elle contient un caractère NUL</translation>
    </message>
    <message>
        <source>Cannot write %1: the archive has an entry of that name already</source>
        <translation>Impossible d&apos;écrire %1&#xa0;: l&apos;archive contient déjà une entrée de ce nom</translation>
    </message>
    <message>
        <source>Could not compress the data for %1: not enough memory</source>
        <translation>Impossible de compresser les données pour %1&#xa0;: mémoire insuffisante</translation>
    </message>
    <message>
        <source>Could not compress the data for %1: the encoder failed</source>
        <translation>Impossible de compresser les données pour %1&#xa0;: l&apos;encodeur a échoué</translation>
    </message>
    <message>
        <source>The PPMd properties are not valid</source>
        <translation>Les propriétés PPMd ne sont pas valides</translation>
    </message>
    <message>
        <source>Cannot write %1: %2 compression is not available</source>
        <translation>Impossible d&apos;écrire %1 : la compression %2 n&apos;est pas disponible</translation>
    </message>
    <message>
        <source>Could not write %1: the files do not match the data written</source>
        <translation>Impossible d&apos;écrire %1 : les fichiers ne correspondent pas aux données écrites</translation>
    </message>
    <message>
        <source>The encrypted data cannot be decrypted</source>
        <translation>Les données chiffrées ne peuvent pas être déchiffrées</translation>
    </message>
    <message>
        <source>Encryption needs a password</source>
        <translation>Le chiffrement nécessite un mot de passe</translation>
    </message>
    <message>
        <source>The archive</source>
        <translation>L&apos;archive</translation>
    </message>
    <message>
        <source>The password of the archive&apos;s listing is wrong</source>
        <translation>Le mot de passe de la liste de l&apos;archive est incorrect</translation>
    </message>
    <message>
        <source>The archive&apos;s listing is encrypted: a password is needed to open it</source>
        <translation>La liste de l&apos;archive est chiffrée : un mot de passe est nécessaire pour l&apos;ouvrir</translation>
    </message>
    <message>
        <source>%1: the password is wrong</source>
        <translation>%1 : le mot de passe est incorrect</translation>
    </message>
    <message>
        <source>%1 is encrypted: a password is needed to read it</source>
        <translation>%1 est chiffré : un mot de passe est nécessaire pour le lire</translation>
    </message>
    <message>
        <source>%1: encryption needs a password</source>
        <translation>%1 : le chiffrement nécessite un mot de passe</translation>
    </message>
    <message>
        <source>The encryption cannot be set up</source>
        <translation>Le chiffrement ne peut pas être mis en place</translation>
    </message>
    <message>
        <source>The password is wrong, or the data is damaged</source>
        <translation>Le mot de passe est incorrect, ou les données sont endommagées</translation>
    </message>
    <message>
        <source>The PPMd model needs %1 MiB of memory, more than the limit of %2 MiB</source>
        <translation>Le modèle PPMd a besoin de %1 Mio de mémoire, plus que la limite de %2 Mio</translation>
    </message>
</context>
<context>
    <name>LumAr</name>
    <message>
        <source>Invalid main magic</source>
        <translation>Signature d&apos;archive non valide</translation>
    </message>
    <message>
        <source>Invalid magic</source>
        <translation>Signature d&apos;entrée non valide</translation>
    </message>
    <message>
        <source>Invalid size</source>
        <translation>Taille non valide</translation>
    </message>
    <message>
        <source>Invalid longfilename reference</source>
        <translation>Référence à un nom de fichier long non valide</translation>
    </message>
    <message>
        <source>Invalid longfilename position reference</source>
        <translation>Position de nom de fichier long non valide</translation>
    </message>
    <message>
        <source>Cannot write to AR file</source>
        <translation>Impossible d&apos;écrire dans un fichier AR</translation>
    </message>
</context>
<context>
    <name>LumArchive</name>
    <message>
        <source>No filename or device was specified</source>
        <translation>Aucun nom de fichier ni périphérique n&apos;a été indiqué</translation>
    </message>
    <message>
        <source>Archive already closed</source>
        <translation>L&apos;archive est déjà fermée</translation>
    </message>
    <message>
        <source>%1 doesn&apos;t exist or is not a regular file.</source>
        <translation>%1 n&apos;existe pas ou n&apos;est pas un fichier ordinaire.</translation>
    </message>
    <message>
        <source>Failed accessing the file %1 for adding to the archive. The error was: %2</source>
        <translation>Impossible d&apos;accéder au fichier %1 pour l&apos;ajouter à l&apos;archive. L&apos;erreur était&#xa0;: %2</translation>
    </message>
    <message>
        <source>Couldn&apos;t open file %1: %2</source>
        <translation>Impossible d&apos;ouvrir le fichier %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>Directory %1 does not exist</source>
        <translation>Le dossier %1 n&apos;existe pas</translation>
    </message>
    <message>
        <source>The operation was canceled</source>
        <translation>L’opération a été annulée</translation>
    </message>
    <message>
        <source>Could not open %1</source>
        <translation>Impossible d&apos;ouvrir %1</translation>
    </message>
    <message>
        <source>Could not write %1: %2</source>
        <translation>Impossible d&apos;écrire %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>the archive&apos;s device</source>
        <translation>le périphérique de l&apos;archive</translation>
    </message>
    <message>
        <source>Could not create a temporary copy of %1: %2</source>
        <translation>Impossible de créer une copie temporaire de %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>Could not write a temporary copy of %1: %2</source>
        <translation>Impossible d&apos;écrire une copie temporaire de %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>Could not read %1: %2</source>
        <translation>Impossible de lire %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>Cannot write %1: the name holds a NUL byte</source>
        <translation>Impossible d&apos;écrire %1&#xa0;: le nom contient un octet NUL</translation>
    </message>
    <message>
        <source>Cannot write an entry without a name</source>
        <translation>Impossible d&apos;écrire une entrée sans nom</translation>
    </message>
    <message>
        <source>Could not write %1 to %2: %3</source>
        <translation>Impossible d&apos;écrire %1 dans %2&#xa0;: %3</translation>
    </message>
    <message>
        <source>Cannot write %1: the link target holds a NUL byte</source>
        <translation>Impossible d&apos;écrire %1&#xa0;: la cible du lien contient un octet NUL</translation>
    </message>
    <message>
        <source>No file is being written</source>
        <translation>Aucun fichier n&apos;est en cours d&apos;écriture</translation>
    </message>
    <message>
        <source>Cannot write to this archive</source>
        <translation>Impossible d&apos;écrire dans cette archive</translation>
    </message>
    <message>
        <source>Could not read the directory %1: %2</source>
        <translation>Impossible de lire le répertoire %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>The directory %1 was moved while it was added</source>
        <translation>Le répertoire %1 a été déplacé pendant son ajout</translation>
    </message>
    <message>
        <source>Could not read the link %1: %2</source>
        <translation>Impossible de lire le lien %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>%1 shrank while it was being added</source>
        <translation>%1 a rétréci pendant son ajout</translation>
    </message>
    <message>
        <source>%1 entries could not be extracted; the first: %2</source>
        <translation>%1 entrées n&apos;ont pas pu être extraites ; la première&#xa0;: %2</translation>
    </message>
    <message>
        <source>Refusing the unsafe name %1</source>
        <translation>Le nom dangereux %1 est refusé</translation>
    </message>
    <message>
        <source>Could not create the folder %1: %2</source>
        <translation>Impossible de créer le dossier %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>Could not create the link %1: %2</source>
        <translation>Impossible de créer le lien %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>Could not create %1: %2</source>
        <translation>Impossible de créer %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>Could not read the data of %1: it ends early</source>
        <translation>Impossible de lire les données de %1&#xa0;: elles s&apos;arrêtent trop tôt</translation>
    </message>
    <message>
        <source>Could not read the data of %1: %2</source>
        <translation>Impossible de lire les données de %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>Could not read the data of %1: its format cannot give it</source>
        <translation>Impossible de lire les données de %1&#xa0;: son format ne peut pas les fournir</translation>
    </message>
    <message>
        <source>Could not create %1: its link target %2 is not in the archive</source>
        <translation>Impossible de créer %1&#xa0;: la cible de son lien %2 n&apos;est pas dans l&apos;archive</translation>
    </message>
    <message>
        <source>Could not open the folder %1: %2</source>
        <translation>Impossible d&apos;ouvrir le dossier %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>Could not open %1: only reading, writing, or reading and writing without further flags is supported</source>
        <translation>Impossible d&apos;ouvrir %1&#xa0;: seuls la lecture, l&apos;écriture ou la lecture et l&apos;écriture sans autre option sont pris en charge</translation>
    </message>
    <message>
        <source>Could not open %1 for reading: %2</source>
        <translation>Impossible d&apos;ouvrir %1 en lecture&#xa0;: %2</translation>
    </message>
    <message>
        <source>Could not open %1 for writing: %2</source>
        <translation>Impossible d&apos;ouvrir %1 en écriture&#xa0;: %2</translation>
    </message>
    <message>
        <source>Could not open %1 for reading and writing: %2</source>
        <translation>Impossible d&apos;ouvrir %1 en lecture et en écriture&#xa0;: %2</translation>
    </message>
    <message>
        <source>Could not open %1: %2</source>
        <translation>Impossible d&apos;ouvrir %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>%1 is not open for writing</source>
        <translation>%1 n&apos;est pas ouvert en écriture</translation>
    </message>
    <message>
        <source>The progress handler failed; the operation was canceled</source>
        <translation>Le gestionnaire de progression a échoué&#xa0;; l&apos;opération a été annulée</translation>
    </message>
    <message>
        <source>Refusing the hard link %1: its target %2 names a parent folder (&quot;..&quot;)</source>
        <translation>Le lien physique %1 est refusé : sa cible %2 désigne un dossier parent (&quot;..&quot;)</translation>
    </message>
    <message>
        <source>Could not read %1: it cannot seek, and it holds more than the %2 bytes it may be copied to a temporary file for reading</source>
        <translation>Impossible de lire %1 : il ne permet pas de se déplacer et contient plus que les %2 octets qui peuvent être copiés dans un fichier temporaire pour la lecture</translation>
    </message>
    <message>
        <source>the archive ends before the entry does</source>
        <translation>l&apos;archive se termine avant l&apos;entrée</translation>
    </message>
    <message>
        <source>The device took no more data</source>
        <translation>Le périphérique n&apos;a plus accepté de données</translation>
    </message>
    <message>
        <source>The add filter failed; the operation was canceled</source>
        <translation>Le filtre d&apos;ajout a échoué&#xa0;; l&apos;opération a été annulée</translation>
    </message>
    <message>
        <source>Cannot add %1: this archive format holds no FIFOs or devices</source>
        <translation>Impossible d&apos;ajouter %1&#xa0;: ce format d&apos;archive ne peut contenir ni FIFO ni périphérique</translation>
    </message>
</context>
<context>
    <name>LumArchivePrivate</name>
    <message>
        <source>Unknown error</source>
        <translation>Erreur inconnue</translation>
    </message>
</context>
<context>
    <name>LumArchiveReader</name>
    <message>
        <source>the device</source>
        <translation>le périphérique</translation>
    </message>
    <message>
        <source>Archive %1 is cut short: it ends inside %2</source>
        <translation>L&apos;archive %1 est tronquée&#xa0;: elle se termine au milieu de %2</translation>
    </message>
    <message>
        <source>a header</source>
        <translation>un en-tête</translation>
    </message>
    <message>
        <source>Could not open %1: %2</source>
        <translation>Impossible d&apos;ouvrir %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>Could not open %1: it is not open for reading</source>
        <translation>Impossible d&apos;ouvrir %1&#xa0;: il n&apos;est pas ouvert en lecture</translation>
    </message>
    <message>
        <source>Could not read %1: it is no archive of a known format</source>
        <translation>Impossible de lire %1&#xa0;: ce n&apos;est pas une archive d&apos;un format connu</translation>
    </message>
    <message>
        <source>Could not read %1: this archive format cannot be read from a device that cannot seek</source>
        <translation>Impossible de lire %1&#xa0;: ce format d&apos;archive ne peut pas être lu depuis un périphérique sans accès direct</translation>
    </message>
    <message>
        <source>%1 is open already</source>
        <translation>%1 est déjà ouvert</translation>
    </message>
    <message>
        <source>Could not read %1: it is not open</source>
        <translation>Impossible de lire %1&#xa0;: il n&apos;est pas ouvert</translation>
    </message>
    <message>
        <source>The archive is cut short: it ends inside %1</source>
        <translation>L&apos;archive est tronquée&#xa0;: elle se termine au milieu de %1</translation>
    </message>
    <message>
        <source>The archive is damaged</source>
        <translation>L&apos;archive est endommagée</translation>
    </message>
    <message>
        <source>The archive is cut short: its compressed data ends unexpectedly</source>
        <translation>L&apos;archive est tronquée&#xa0;: ses données compressées se terminent de façon inattendue</translation>
    </message>
</context>
<context>
    <name>LumCompressionDevice</name>
    <message>
        <source>No compression filter or no device to work on</source>
        <translation>Aucun filtre de compression ou aucun périphérique sur lequel travailler</translation>
    </message>
    <message>
        <source>The compression filter does not support this open mode</source>
        <translation>Le filtre de compression ne prend pas en charge ce mode d&apos;ouverture</translation>
    </message>
    <message>
        <source>Could not read the compressed data: %1</source>
        <translation>Impossible de lire les données compressées&#xa0;: %1</translation>
    </message>
    <message>
        <source>The compressed data ends unexpectedly</source>
        <translation>Les données compressées se terminent de manière inattendue</translation>
    </message>
    <message>
        <source>Compression failed</source>
        <translation>La compression a échoué</translation>
    </message>
    <message>
        <source>The compressed data is damaged</source>
        <translation>Les données compressées sont endommagées</translation>
    </message>
</context>
<context>
    <name>LumPpmd8Filter</name>
    <message>
        <source>The PPMd model needs %1 MiB of memory, more than the limit of %2 MiB</source>
        <translation>Le modèle PPMd a besoin de %1 Mio de mémoire, plus que la limite de %2 Mio</translation>
    </message>
</context>
<context>
    <name>LumRcc</name>
    <message>
        <source>Cannot write to RCC file</source>
        <translation>Impossible d&apos;écrire dans un fichier RCC</translation>
    </message>
    <message>
        <source>%1 is not a compiled resource file: it does not start with &quot;qres&quot;</source>
        <translation>%1 n&apos;est pas un fichier de ressources compilé&#xa0;: il ne commence pas par &quot;qres&quot;</translation>
    </message>
    <message>
        <source>%1 ends within its header</source>
        <translation>%1 se termine au milieu de son en-tête</translation>
    </message>
    <message>
        <source>%1 is a compiled resource file of version %2, which cannot be read</source>
        <translation>%1 est un fichier de ressources compilé de version %2, qui ne peut pas être lu</translation>
    </message>
    <message>
        <source>The header of %1 points past the end of the file</source>
        <translation>L&apos;en-tête de %1 pointe au-delà de la fin du fichier</translation>
    </message>
    <message>
        <source>The data of %1 in %2 lies past the end of the file</source>
        <translation>Les données de %1 dans %2 se trouvent au-delà de la fin du fichier</translation>
    </message>
    <message>
        <source>The files of %1 come to more than %2 bytes, the most read from a resource file of its size: %3 would add %4 more</source>
        <translation>Les fichiers de %1 dépassent %2 octets, le maximum lu d&apos;un fichier de ressources de cette taille&#xa0;: %3 en ajouterait %4</translation>
    </message>
    <message>
        <source>The resource tree of %1 is damaged</source>
        <translation>L&apos;arborescence des ressources de %1 est endommagée</translation>
    </message>
    <message>
        <source>%1 is too short to hold compressed data</source>
        <translation>%1 est trop court pour contenir des données compressées</translation>
    </message>
    <message>
        <source>The decoder for %1 cannot be set up</source>
        <translation>Le décodeur de %1 ne peut pas être initialisé</translation>
    </message>
    <message>
        <source>The data of %1 cannot be read: %2</source>
        <translation>Les données de %1 ne peuvent pas être lues&#xa0;: %2</translation>
    </message>
    <message>
        <source>The compressed data of %1 is damaged</source>
        <translation>Les données compressées de %1 sont endommagées</translation>
    </message>
    <message>
        <source>%1 holds more than the %2 bytes its header declares</source>
        <translation>%1 contient plus que les %2 octets annoncés par son en-tête</translation>
    </message>
    <message>
        <source>The compressed data of %1 is cut short</source>
        <translation>Les données compressées de %1 sont tronquées</translation>
    </message>
    <message>
        <source>%1 holds fewer than the %2 bytes its header declares</source>
        <translation>%1 contient moins que les %2 octets annoncés par son en-tête</translation>
    </message>
    <message>
        <source>The data of %1 ends early</source>
        <translation>Les données de %1 se terminent trop tôt</translation>
    </message>
</context>
<context>
    <name>LumTar</name>
    <message>
        <source>Could not read tar header</source>
        <translation>Impossible de lire l&apos;en-tête tar</translation>
    </message>
    <message>
        <source>Could not get underlying device</source>
        <translation>Impossible d&apos;obtenir le périphérique sous-jacent</translation>
    </message>
    <message>
        <source>File %1 does not exist</source>
        <translation>Le fichier %1 n&apos;existe pas</translation>
    </message>
    <message>
        <source>Failed to write back temp file: %1</source>
        <translation>Impossible de réécrire le fichier temporaire&#xa0;: %1</translation>
    </message>
    <message>
        <source>Application error: TAR file must be open before being written into</source>
        <translation>Erreur de l&apos;application&#xa0;: le fichier TAR doit être ouvert avant d&apos;y écrire</translation>
    </message>
    <message>
        <source>Application error: attempted to write into non-writable TAR file</source>
        <translation>Erreur de l&apos;application&#xa0;: tentative d&apos;écriture dans un fichier TAR non accessible en écriture</translation>
    </message>
    <message>
        <source>Could not write %1: %2</source>
        <translation>Impossible d&apos;écrire %1&#xa0;: %2</translation>
    </message>
    <message>
        <source>The archive ends before this entry does</source>
        <translation>L&apos;archive se termine avant la fin de cette entrée</translation>
    </message>
    <message>
        <source>Cannot read the entry: %1</source>
        <translation>Impossible de lire l&apos;entrée&#xa0;: %1</translation>
    </message>
    <message>
        <source>The map of this sparse entry is damaged</source>
        <translation>La table de ce fichier creux est endommagée</translation>
    </message>
    <message>
        <source>Cannot append: %1 bytes follow the last entry</source>
        <translation>Ajout impossible&#xa0;: %1 octets suivent la dernière entrée</translation>
    </message>
    <message>
        <source>Could not read the archive: %1</source>
        <translation>Impossible de lire l&apos;archive&#xa0;: %1</translation>
    </message>
    <message>
        <source>Archive %1 is damaged</source>
        <translation>L&apos;archive %1 est endommagée</translation>
    </message>
    <message>
        <source>Cannot write %1: its size %2 is negative</source>
        <translation>Impossible d&apos;écrire %1&#xa0;: sa taille %2 est négative</translation>
    </message>
    <message>
        <source>Its sparse map claims %1 bytes of data; the archive holds only %2 of them</source>
        <translation>Sa table de fichier creux annonce %1 octets de données ; l&apos;archive n&apos;en contient que %2</translation>
    </message>
    <message>
        <source>Archive %1 is cut short: its compressed data ends unexpectedly</source>
        <translation>L&apos;archive %1 est tronquée : ses données compressées se terminent de façon inattendue</translation>
    </message>
    <message>
        <source>Cannot write %1: more data than the %2 bytes announced</source>
        <translation>Impossible d&apos;écrire %1&#xa0;: plus de données que les %2 octets annoncés</translation>
    </message>
    <message>
        <source>The archive</source>
        <translation>L&apos;archive</translation>
    </message>
    <message>
        <source>%1 is compressed with %2, which this library cannot read</source>
        <translation>%1 est compressé avec %2, que cette bibliothèque ne sait pas lire</translation>
    </message>
</context>
<context>
    <name>LumXzFilter</name>
    <message>
        <source>The xz data needs %1 MiB of memory to decode, more than the allowed %2 MiB</source>
        <translation>Les données xz demandent %1 Mio de mémoire pour être décodées, plus que les %2 Mio permis</translation>
    </message>
</context>
<context>
    <name>LumZip</name>
    <message>
        <source>Invalid ZIP file. Unexpected end of file. (Error code: %1)</source>
        <translation>Fichier ZIP non valide. Fin de fichier inattendue. (Code d&apos;erreur&#xa0;: %1)</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Unrecognized header at offset %1</source>
        <translation>Fichier ZIP non valide. En-tête inconnu à la position %1</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Unexpected end of file.</source>
        <translation>Fichier ZIP non valide. Fin de fichier inattendue.</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Negative name length</source>
        <translation>Fichier ZIP non valide. Longueur de nom négative</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Name not completely read (#2)</source>
        <translation>Fichier ZIP non valide. Nom lu incomplètement (#2)</translation>
    </message>
    <message>
        <source>Could not seek to next header token</source>
        <translation>Impossible de se positionner sur le marqueur d&apos;en-tête suivant</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Unexpected end of file. (#5)</source>
        <translation>Fichier ZIP non valide. Fin de fichier inattendue. (#5)</translation>
    </message>
    <message>
        <source>Could not seek to file compressed size</source>
        <translation>Impossible de se positionner sur la taille compressée du fichier</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Unexpected end of file. (#1)</source>
        <translation>Fichier ZIP non valide. Fin de fichier inattendue. (#1)</translation>
    </message>
    <message>
        <source>Invalid ZIP File. Broken ExtraField.</source>
        <translation>Fichier ZIP non valide. Champ supplémentaire (ExtraField) endommagé.</translation>
    </message>
    <message>
        <source>Invalid ZIP file, central entry too short (not long enough for valid entry)</source>
        <translation>Fichier ZIP non valide, entrée du répertoire central trop courte pour être valide</translation>
    </message>
    <message>
        <source>Invalid ZIP file, file path name length smaller or equal to zero</source>
        <translation>Fichier ZIP non valide, longueur du chemin du fichier inférieure ou égale à zéro</translation>
    </message>
    <message>
        <source>Invalid ZIP file, found empty entry name</source>
        <translation>Fichier ZIP non valide, nom d&apos;entrée vide</translation>
    </message>
    <message>
        <source>Could not seek to next entry</source>
        <translation>Impossible de se positionner sur l&apos;entrée suivante</translation>
    </message>
    <message>
        <source>File %1 is in folder %2, but %3 is actually a file.</source>
        <translation>Le fichier %1 se trouve dans le dossier %2, mais %3 est en réalité un fichier.</translation>
    </message>
    <message>
        <source>Application error: ZIP file must be open before being written into</source>
        <translation>Erreur de l&apos;application&#xa0;: le fichier ZIP doit être ouvert avant d&apos;y écrire</translation>
    </message>
    <message>
        <source>Application error: attempted to write into non-writable ZIP file</source>
        <translation>Erreur de l&apos;application&#xa0;: tentative d&apos;écriture dans un fichier ZIP non accessible en écriture</translation>
    </message>
    <message>
        <source>Cannot create a device. Disk full?</source>
        <translation>Impossible de créer un périphérique. Le disque est-il plein&#xa0;?</translation>
    </message>
    <message>
        <source>The name %1 is too long for a ZIP file</source>
        <translation>Le nom %1 est trop long pour un fichier ZIP</translation>
    </message>
    <message>
        <source>Could not open compression device: %1</source>
        <translation>Impossible d&apos;ouvrir le périphérique de compression&#xa0;: %1</translation>
    </message>
    <message>
        <source>No file or device</source>
        <translation>Aucun fichier ni périphérique</translation>
    </message>
    <message>
        <source>A zip file cannot be read from a sequential device</source>
        <translation>Un fichier ZIP ne peut pas être lu depuis un périphérique séquentiel</translation>
    </message>
    <message>
        <source>Writing to this ZIP file has failed already</source>
        <translation>L&apos;écriture de ce fichier ZIP a déjà échoué</translation>
    </message>
    <message>
        <source>The name &quot;%1&quot; cannot be stored</source>
        <translation>Le nom «&#xa0;%1&#xa0;» ne peut pas être enregistré</translation>
    </message>
    <message>
        <source>Cannot add %1: a file of the archive is in the way</source>
        <translation>Impossible d&apos;ajouter %1&#xa0;: un fichier de l&apos;archive est en travers</translation>
    </message>
    <message>
        <source>Cannot add %1: a directory of the archive is in the way</source>
        <translation>Impossible d&apos;ajouter %1&#xa0;: un répertoire de l&apos;archive est en travers</translation>
    </message>
    <message>
        <source>The link target of %1 cannot be stored</source>
        <translation>La cible du lien de %1 ne peut pas être enregistrée</translation>
    </message>
    <message>
        <source>%1 is compressed with %2, which cannot be read</source>
        <translation>%1 est compressé avec %2, qui ne peut pas être lu</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1&#xa0;: %2</translation>
    </message>
    <message>
        <source>The member&apos;s codec cannot be set up</source>
        <translation>Le codec du membre ne peut pas être initialisé</translation>
    </message>
    <message>
        <source>The member&apos;s data ends early</source>
        <translation>Les données du membre s&apos;arrêtent trop tôt</translation>
    </message>
    <message>
        <source>CRC-32 mismatch: the member&apos;s data is damaged</source>
        <translation>CRC-32 incorrect&#xa0;: les données du membre sont endommagées</translation>
    </message>
    <message>
        <source>Could not open %1 for writing: %2</source>
        <translation>Impossible d&apos;ouvrir %1 en écriture&#xa0;: %2</translation>
    </message>
    <message>
        <source>The member&apos;s compressed data is damaged</source>
        <translation>Les données compressées du membre sont endommagées</translation>
    </message>
    <message>
        <source>Invalid ZIP file: the data of %1 overlaps that of %2 (a possible zip bomb)</source>
        <translation>Fichier ZIP invalide : les données de %1 chevauchent celles de %2 (bombe ZIP possible)</translation>
    </message>
    <message>
        <source>Invalid ZIP file: the data of %1 overlaps the central directory</source>
        <translation>Fichier ZIP invalide : les données de %1 chevauchent le répertoire central</translation>
    </message>
    <message>
        <source>The member&apos;s compressed data does not end where its sizes say</source>
        <translation>Les données compressées de l&apos;entrée ne se terminent pas là où ses tailles l&apos;indiquent</translation>
    </message>
    <message>
        <source>%1 is encrypted, which is not supported</source>
        <translation>%1 est chiffré, ce qui n&apos;est pas pris en charge</translation>
    </message>
    <message>
        <source>The member&apos;s authentication code does not match: its data is damaged or was altered</source>
        <translation>Le code d&apos;authentification du membre ne correspond pas : ses données sont endommagées ou ont été modifiées</translation>
    </message>
    <message>
        <source>%1: the encrypted data is shorter than its header</source>
        <translation>%1 : les données chiffrées sont plus courtes que leur en-tête</translation>
    </message>
    <message>
        <source>%1: the member&apos;s data ends early</source>
        <translation>%1 : les données du membre se terminent trop tôt</translation>
    </message>
    <message>
        <source>%1: the password is wrong</source>
        <translation>%1 : le mot de passe est incorrect</translation>
    </message>
    <message>
        <source>%1 is encrypted: a password is needed to read it</source>
        <translation>%1 est chiffré : un mot de passe est nécessaire pour le lire</translation>
    </message>
    <message>
        <source>%1: encryption needs a password</source>
        <translation>%1 : le chiffrement nécessite un mot de passe</translation>
    </message>
    <message>
        <source>%1: the encryption cannot be set up</source>
        <translation>%1 : le chiffrement ne peut pas être mis en place</translation>
    </message>
    <message>
        <source>The password is wrong</source>
        <translation>Le mot de passe est incorrect</translation>
    </message>
    <message>
        <source>%1 cannot be read from a stream: its size is only in the central directory</source>
        <translation>%1 ne peut pas être lu depuis un flux : sa taille ne figure que dans le répertoire central</translation>
    </message>
</context>
</TS>
