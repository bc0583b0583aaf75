<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR" sourcelanguage="en">
<context>
    <name>LumAr</name>
    <message>
        <source>Unsupported mode %1</source>
        <translation>Mode %1 non pris en charge</translation>
    </message>
    <message>
        <source>Invalid main magic</source>
        <translation>Signature d'archive non valide</translation>
    </message>
    <message>
        <source>Invalid magic</source>
        <translation>Signature d'entrée non valide</translation>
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
        <translation>Impossible d'écrire dans un fichier AR</translation>
    </message>
</context>
<context>
    <name>LumArchive</name>
    <message>
        <source>No filename or device was specified</source>
        <translation>Aucun nom de fichier ni périphérique n'a été indiqué</translation>
    </message>
    <message>
        <source>Could not open device in mode %1</source>
        <translation>Impossible d'ouvrir le périphérique en mode %1</translation>
    </message>
    <message>
        <source>QSaveFile creation for %1 failed: %2</source>
        <translation>La création du QSaveFile pour %1 a échoué : %2</translation>
    </message>
    <message>
        <source>Unsupported mode %1</source>
        <translation>Mode %1 non pris en charge</translation>
    </message>
    <message>
        <source>Archive already closed</source>
        <translation>L'archive est déjà fermée</translation>
    </message>
    <message>
        <source>Writing failed: %1</source>
        <translation>L'écriture a échoué : %1</translation>
    </message>
    <message>
        <source>%1 doesn&apos;t exist or is not a regular file.</source>
        <translation>%1 n'existe pas ou n'est pas un fichier ordinaire.</translation>
    </message>
    <message>
        <source>Failed accessing the file %1 for adding to the archive. The error was: %2</source>
        <translation>Impossible d'accéder au fichier %1 pour l'ajouter à l'archive. L'erreur était : %2</translation>
    </message>
    <message>
        <source>Couldn&apos;t open file %1: %2</source>
        <translation>Impossible d'ouvrir le fichier %1 : %2</translation>
    </message>
    <message>
        <source>Directory %1 does not exist</source>
        <translation>Le dossier %1 n'existe pas</translation>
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
    <name>LumRcc</name>
    <message>
        <source>Unsupported mode %1</source>
        <translation>Mode %1 non pris en charge</translation>
    </message>
    <message>
        <source>Failed to register resource %1 under prefix %2</source>
        <translation>Impossible d'enregistrer la ressource %1 sous le préfixe %2</translation>
    </message>
    <message>
        <source>Cannot write to RCC file</source>
        <translation>Impossible d'écrire dans un fichier RCC</translation>
    </message>
</context>
</TS>
