// The help pages: one info message per page, in a group of their own.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgHelp {
    // clang-format off
    static constexpr ErrorId Banner = {ErrorOf(MsgGroup::Help, 1, E_INFO, EV_NONE, 2),
        "\n    Varnholt help: 'q9 help' followed by a topic or a command name.\n\n\tq9 help simple          the basic commands\n\tq9 help commands        all commands\n\tq9 help command         help on one command\n\tq9 help administration  administrative commands\n\tq9 help charset         character sets\n\tq9 help configurables   configuration variables\n\tq9 help environment     environment variables\n\tq9 help filetypes       file types\n\tq9 help jobview         job views\n\tq9 help networkaddress  network addresses\n\tq9 help revisions       revision specifiers\n\tq9 help streamintro     streams\n\tq9 help usage           global options\n\tq9 help views           view lines\n\tq9 help replication     replication\n\tq9 help dvcs            personal servers\n\tq9 help legal           notices\n\n    Server %release_id%/%patch_id%.\n"};
    static constexpr ErrorId Add = {ErrorOf(MsgGroup::Help, 2, E_INFO, EV_NONE, 0),
        "\n    add -- Open new files for adding\n\n    q9 add [ -c changelist ] [ -d -f -I -n ] [ -t filetype ] file ...\n"};
    static constexpr ErrorId Admin = {ErrorOf(MsgGroup::Help, 3, E_INFO, EV_NONE, 0),
        "\n    admin -- Perform administrative operations on the server\n\n    q9 admin checkpoint | journal | resetpassword | restart | stop | updatespecdepot | setldapusers\n"};
    static constexpr ErrorId Administration = {ErrorOf(MsgGroup::Help, 4, E_INFO, EV_NONE, 0),
        "\n    administration -- Administrative commands: admin, archive, counter, dbschema, dbstat, dbverify, depot, diskspace, journals, lockstat, logger, monitor, obliterate, ping, protect, pull, triggers, typemap, verify.\n"};
    static constexpr ErrorId Aliases = {ErrorOf(MsgGroup::Help, 5, E_INFO, EV_NONE, 0),
        "\n    aliases -- Command aliases: a file named by Q9ALIASES maps words of your own to commands and their arguments.\n"};
    static constexpr ErrorId Annotate = {ErrorOf(MsgGroup::Help, 6, E_INFO, EV_NONE, 0),
        "\n    annotate -- Print file lines with the revisions that changed them\n\n    q9 annotate [ -a -c -i -I -q -t -u ] file[revRange] ...\n"};
    static constexpr ErrorId Archive = {ErrorOf(MsgGroup::Help, 7, E_INFO, EV_NONE, 0),
        "\n    archive -- Move revisions to an archive depot\n\n    q9 archive [ -h -n -p -q -t ] -D depot file[revRange] ...\n"};
    static constexpr ErrorId Attribute = {ErrorOf(MsgGroup::Help, 8, E_INFO, EV_NONE, 0),
        "\n    attribute -- Set attributes on open files\n\n    q9 attribute [ -e -f -p ] -n name [ -v value ] file ...\n"};
    static constexpr ErrorId Bgtask = {ErrorOf(MsgGroup::Help, 9, E_INFO, EV_NONE, 0),
        "\n    bgtask -- Run a task in the background, repeatedly and with retries\n\n    q9 bgtask [ -b tries -d -i interval -m runs -w wait ] [ -e command | -t trigger ]\n"};
    static constexpr ErrorId Branch = {ErrorOf(MsgGroup::Help, 10, E_INFO, EV_NONE, 0),
        "\n    branch -- Create, change or delete a branch specification\n\n    q9 branch [ -f ] [ -d | -o | -i ] branchname\n"};
    static constexpr ErrorId Branches = {ErrorOf(MsgGroup::Help, 11, E_INFO, EV_NONE, 0),
        "\n    branches -- List branch specifications\n\n    q9 branches [ -t ] [ -u user ] [ -e pattern ] [ -m max ]\n"};
    static constexpr ErrorId Broker = {ErrorOf(MsgGroup::Help, 12, E_INFO, EV_NONE, 0),
        "\n    broker -- The command broker q9broker sits between clients and a server and filters, redirects or rejects commands by rules.\n"};
    static constexpr ErrorId Buildserver = {ErrorOf(MsgGroup::Help, 13, E_INFO, EV_NONE, 0),
        "\n    buildserver -- A build server is a replica that may run sync and labels against its own workspaces.\n"};
    static constexpr ErrorId Cachepurge = {ErrorOf(MsgGroup::Help, 14, E_INFO, EV_NONE, 0),
        "\n    cachepurge -- Remove archive files from a replica's cache\n\n    q9 cachepurge -a | -f | -m N | -s size [ -D depot ] [ -i interval ] [ -n ] [ -R -O -S N ] [ file ... ]\n"};
    static constexpr ErrorId Change = {ErrorOf(MsgGroup::Help, 15, E_INFO, EV_NONE, 0),
        "\n    change -- Create or edit a changelist description\n\n    q9 change [ -f -s ] [ -d | -o ] [ changelist ]\n"};
    static constexpr ErrorId Changes = {ErrorOf(MsgGroup::Help, 16, E_INFO, EV_NONE, 0),
        "\n    changes -- List changelists\n\n    q9 changes [ -i -t -l -L -f ] [ -c client ] [ -e changelist ] [ -m max ] [ -s status ] [ -u user ] [ file[revRange] ... ]\n"};
    static constexpr ErrorId Changelist = {ErrorOf(MsgGroup::Help, 17, E_INFO, EV_NONE, 0),
        "\n    changelist -- Create or edit a changelist description (the same as change)\n\n    q9 changelist [ -f -s ] [ -d | -o ] [ changelist ]\n"};
    static constexpr ErrorId Changelists = {ErrorOf(MsgGroup::Help, 18, E_INFO, EV_NONE, 0),
        "\n    changelists -- List changelists (the same as changes)\n\n    q9 changelists [ -i -t -l -L -f ] [ -m max ] [ -s status ] [ file[revRange] ... ]\n"};
    static constexpr ErrorId Charset = {ErrorOf(MsgGroup::Help, 19, E_INFO, EV_NONE, 0),
        "\n    charset -- Character sets: Q9CHARSET names the character set a client uses towards a unicode-mode server.\n"};
    static constexpr ErrorId CheckPermission = {ErrorOf(MsgGroup::Help, 20, E_INFO, EV_NONE, 0),
        "\n    check-permission -- Check a user's permission on a repository\n\n    q9 check-permission -n repo [ -u user | -g group ] -p permission\n"};
    static constexpr ErrorId Clean = {ErrorOf(MsgGroup::Help, 21, E_INFO, EV_NONE, 0),
        "\n    clean -- Make workspace files match the depot: delete added files, restore edited and deleted ones\n\n    q9 clean [ -e -a -d -I -l -n ] [ file ... ]\n"};
    static constexpr ErrorId Client = {ErrorOf(MsgGroup::Help, 22, E_INFO, EV_NONE, 0),
        "\n    client -- Create or edit a workspace specification\n\n    q9 client [ -f -t template ] [ -d | -o | -i ] [ clientname ]\n"};
    static constexpr ErrorId Clients = {ErrorOf(MsgGroup::Help, 23, E_INFO, EV_NONE, 0),
        "\n    clients -- List workspaces\n\n    q9 clients [ -t -a -s serverID ] [ -u user ] [ -e pattern ] [ -m max ] [ -S stream ]\n"};
    static constexpr ErrorId Clone = {ErrorOf(MsgGroup::Help, 24, E_INFO, EV_NONE, 0),
        "\n    clone -- Copy a part of a remote server into a new personal server\n\n    q9 clone [ -m depth -v ] -p port -r remote [ -f filespec ]\n"};
    static constexpr ErrorId Commands = {ErrorOf(MsgGroup::Help, 25, E_INFO, EV_NONE, 0),
        "\n    commands -- Commands: run 'q9 help simple' for the basic commands and 'q9 help command' for one of them.\n"};
    static constexpr ErrorId Configurables = {ErrorOf(MsgGroup::Help, 26, E_INFO, EV_NONE, 0),
        "\n    configurables -- Configuration variables are set with 'q9 configure set name=value' and shown with 'q9 configure show'.\n"};
    static constexpr ErrorId Configure = {ErrorOf(MsgGroup::Help, 27, E_INFO, EV_NONE, 0),
        "\n    configure -- Set, unset or show configuration variables\n\n    q9 configure set [ name#]var=value | unset [ name#]var | show [ allservers | name | var ]\n"};
    static constexpr ErrorId Copy = {ErrorOf(MsgGroup::Help, 28, E_INFO, EV_NONE, 0),
        "\n    copy -- Copy one set of files to another\n\n    q9 copy [ -c changelist -f -n -v -m max ] fromFile[rev] toFile\n"};
    static constexpr ErrorId Counter = {ErrorOf(MsgGroup::Help, 29, E_INFO, EV_NONE, 0),
        "\n    counter -- Display, set, increment or delete a counter\n\n    q9 counter [ -f -d -i -v ] [ -m ] name [ value ]\n"};
    static constexpr ErrorId Counters = {ErrorOf(MsgGroup::Help, 30, E_INFO, EV_NONE, 0),
        "\n    counters -- List counters\n\n    q9 counters [ -e pattern ] [ -m max ]\n"};
    static constexpr ErrorId Commandments = {ErrorOf(MsgGroup::Help, 31, E_INFO, EV_NONE, 0),
        "\n    commandments -- Good habits: submit small changes, describe them well, and sync before you resolve.\n"};
    static constexpr ErrorId Credits = {ErrorOf(MsgGroup::Help, 32, E_INFO, EV_NONE, 0),
        "\n    credits -- This system was written by its developers and the people who report its faults.\n"};
    static constexpr ErrorId Cstat = {ErrorOf(MsgGroup::Help, 33, E_INFO, EV_NONE, 0),
        "\n    cstat -- Show the state of changes in a workspace's view\n\n    q9 cstat [ file ... ]\n"};
    static constexpr ErrorId Dbpack = {ErrorOf(MsgGroup::Help, 34, E_INFO, EV_NONE, 0),
        "\n    dbpack -- Reorder table pages for faster reads\n\n    q9 dbpack [ table ... ]\n"};
    static constexpr ErrorId Dbschema = {ErrorOf(MsgGroup::Help, 35, E_INFO, EV_NONE, 0),
        "\n    dbschema -- Show the record layouts of the server's tables\n\n    q9 dbschema [ table[:version] ... ]\n"};
    static constexpr ErrorId Dbstat = {ErrorOf(MsgGroup::Help, 40, E_INFO, EV_NONE, 0),
        "\n    dbstat -- Show table sizes and the state of their pages\n\n    q9 dbstat [ -a | table ... ]\n"};
    static constexpr ErrorId Dbverify = {ErrorOf(MsgGroup::Help, 41, E_INFO, EV_NONE, 0),
        "\n    dbverify -- Check the tables' structure\n\n    q9 dbverify [ -v -U ] [ table ... ]\n"};
    static constexpr ErrorId Delete = {ErrorOf(MsgGroup::Help, 42, E_INFO, EV_NONE, 0),
        "\n    delete -- Open files for deletion\n\n    q9 delete [ -c changelist ] [ -n -k -v ] file ...\n"};
    static constexpr ErrorId Depot = {ErrorOf(MsgGroup::Help, 43, E_INFO, EV_NONE, 0),
        "\n    depot -- Create, change or delete a depot specification\n\n    q9 depot [ -d -f | -o | -i ] [ -t type ] depotname\n"};
    static constexpr ErrorId Depots = {ErrorOf(MsgGroup::Help, 44, E_INFO, EV_NONE, 0),
        "\n    depots -- List depots\n\n    q9 depots [ -t type ] [ -e pattern ]\n"};
    static constexpr ErrorId Describe = {ErrorOf(MsgGroup::Help, 45, E_INFO, EV_NONE, 0),
        "\n    describe -- Show a changelist's description and its files\n\n    q9 describe [ -d -m max -s -S -f -O -I ] changelist ...\n"};
    static constexpr ErrorId Diff = {ErrorOf(MsgGroup::Help, 46, E_INFO, EV_NONE, 0),
        "\n    diff -- Compare workspace files with depot revisions\n\n    q9 diff [ -d flags -f -m max -s flag -t ] [ file[rev] ... ]\n"};
    static constexpr ErrorId Diff2 = {ErrorOf(MsgGroup::Help, 48, E_INFO, EV_NONE, 0),
        "\n    diff2 -- Compare two depot revisions\n\n    q9 diff2 [ -d flags -q -t -u ] file1[rev] file2[rev]\n"};
    static constexpr ErrorId Dirs = {ErrorOf(MsgGroup::Help, 49, E_INFO, EV_NONE, 0),
        "\n    dirs -- List depot directories\n\n    q9 dirs [ -C -D -H ] [ -S stream ] dir[revRange] ...\n"};
    static constexpr ErrorId Diskspace = {ErrorOf(MsgGroup::Help, 50, E_INFO, EV_NONE, 0),
        "\n    diskspace -- Show the free space of the file systems the server writes to\n\n    q9 diskspace [ Q9ROOT | Q9JOURNAL | Q9LOG | TEMP | depot ] ...\n"};
    static constexpr ErrorId Distributed = {ErrorOf(MsgGroup::Help, 51, E_INFO, EV_NONE, 0),
        "\n    distributed -- Distributed use: personal servers fetch from and push to shared ones with fetch, push and remote specifications.\n"};
    static constexpr ErrorId Duplicate = {ErrorOf(MsgGroup::Help, 52, E_INFO, EV_NONE, 0),
        "\n    duplicate -- Copy revision history from one set of files to another\n\n    q9 duplicate [ -n -q ] from[revRange] to\n"};
    static constexpr ErrorId Dvcs = {ErrorOf(MsgGroup::Help, 53, E_INFO, EV_NONE, 0),
        "\n    dvcs -- Personal servers: init, clone, fetch, push, switch and unsubmit.\n"};
    static constexpr ErrorId Edit = {ErrorOf(MsgGroup::Help, 54, E_INFO, EV_NONE, 0),
        "\n    edit -- Open files for editing\n\n    q9 edit [ -c changelist ] [ -k -n ] [ -t filetype ] file ...\n"};
    static constexpr ErrorId Env = {ErrorOf(MsgGroup::Help, 55, E_INFO, EV_NONE, 0),
        "\n    env -- Run 'q9 help environment' for the environment variables.\n"};
    static constexpr ErrorId Environment = {ErrorOf(MsgGroup::Help, 56, E_INFO, EV_NONE, 0),
        "\n    environment -- Environment variables: Q9CLIENT, Q9PORT, Q9USER, Q9PASSWD, Q9CHARSET, Q9CONFIG, Q9EDITOR, Q9TICKETS and the others 'q9 set' lists.\n"};
    static constexpr ErrorId Export = {ErrorOf(MsgGroup::Help, 62, E_INFO, EV_NONE, 0),
        "\n    export -- Write journal or checkpoint records to the client\n\n    q9 export [ -c token | -j token ] [ -l lines ] [ -J prefix ] [ -f -F filter -T tables ]\n"};
    static constexpr ErrorId Fetch = {ErrorOf(MsgGroup::Help, 63, E_INFO, EV_NONE, 0),
        "\n    fetch -- Copy changes from a remote server into this one\n\n    q9 fetch [ -r remote -m depth -n -v -k ] [ -S stream ] [ file ... ]\n"};
    static constexpr ErrorId Filelog = {ErrorOf(MsgGroup::Help, 64, E_INFO, EV_NONE, 0),
        "\n    filelog -- List the revision history of files\n\n    q9 filelog [ -c changelist -h -i -l -L -t -m max -p -s ] file[revRange] ...\n"};
    static constexpr ErrorId Files = {ErrorOf(MsgGroup::Help, 65, E_INFO, EV_NONE, 0),
        "\n    files -- List depot files\n\n    q9 files [ -a -A -e -i ] [ -m max ] file[revRange] ...\n"};
    static constexpr ErrorId Filetypes = {ErrorOf(MsgGroup::Help, 66, E_INFO, EV_NONE, 0),
        "\n    filetypes -- File types: text, binary, symlink, unicode, utf8, utf16 and apple, with modifiers such as +x, +k, +l and +S.\n"};
    static constexpr ErrorId Fix = {ErrorOf(MsgGroup::Help, 67, E_INFO, EV_NONE, 0),
        "\n    fix -- Mark jobs as fixed by a changelist\n\n    q9 fix [ -d ] [ -s status ] -c changelist job ...\n"};
    static constexpr ErrorId Fixes = {ErrorOf(MsgGroup::Help, 68, E_INFO, EV_NONE, 0),
        "\n    fixes -- List jobs and the changelists that fix them\n\n    q9 fixes [ -i ] [ -m max ] [ -c changelist ] [ -j job ] [ file[revRange] ... ]\n"};
    static constexpr ErrorId Flags = {ErrorOf(MsgGroup::Help, 69, E_INFO, EV_NONE, 0),
        "\n    flags -- Global options: -c client, -C charset, -d dir, -H host, -p port, -P password, -u user, -x file, -G, -s, -z tag.\n"};
    static constexpr ErrorId Forwardingreplica = {ErrorOf(MsgGroup::Help, 71, E_INFO, EV_NONE, 0),
        "\n    forwardingreplica -- A forwarding replica answers reads itself and forwards commands that write to its master.\n"};
    static constexpr ErrorId Fstat = {ErrorOf(MsgGroup::Help, 72, E_INFO, EV_NONE, 0),
        "\n    fstat -- Show file information\n\n    q9 fstat [ -F filter -T fields -m max -Oflags -Rflags -Sflags ] [ -c | -e changelist ] file[rev] ...\n"};
    static constexpr ErrorId GrantPermission = {ErrorOf(MsgGroup::Help, 73, E_INFO, EV_NONE, 0),
        "\n    grant-permission -- Give a user or group a permission on a repository\n\n    q9 grant-permission -n repo [ -u user | -g group ] -p permission\n"};
    static constexpr ErrorId Grep = {ErrorOf(MsgGroup::Help, 74, E_INFO, EV_NONE, 0),
        "\n    grep -- Search files for a pattern\n\n    q9 grep [ -a -i -n -v -F -G -L -l -s -t ] [ -A -B -C n ] -e pattern file[revRange] ...\n"};
    static constexpr ErrorId Group = {ErrorOf(MsgGroup::Help, 75, E_INFO, EV_NONE, 0),
        "\n    group -- Create, change or delete a group\n\n    q9 group [ -d | -o | -i ] [ -a | -A ] groupname\n"};
    static constexpr ErrorId Groups = {ErrorOf(MsgGroup::Help, 76, E_INFO, EV_NONE, 0),
        "\n    groups -- List groups\n\n    q9 groups [ -m max ] [ -v ] [ group | user ]\n"};
    static constexpr ErrorId Have = {ErrorOf(MsgGroup::Help, 77, E_INFO, EV_NONE, 0),
        "\n    have -- List the revisions a workspace has\n\n    q9 have [ file ... ]\n"};
    static constexpr ErrorId Help = {ErrorOf(MsgGroup::Help, 78, E_INFO, EV_NONE, 0),
        "\n    help -- Print help about commands and topics\n\n    q9 help [ command ... ]\n"};
    static constexpr ErrorId Ignores = {ErrorOf(MsgGroup::Help, 79, E_INFO, EV_NONE, 0),
        "\n    ignores -- List the ignore rules of a workspace\n\n    q9 ignores [ -v ] [ -i file ... ]\n"};
    static constexpr ErrorId Index = {ErrorOf(MsgGroup::Help, 80, E_INFO, EV_NONE, 0),
        "\n    index -- Add words to or delete words from the job word index\n\n    q9 index [ -a attrib ] [ -d ] name\n"};
    static constexpr ErrorId Info = {ErrorOf(MsgGroup::Help, 81, E_INFO, EV_NONE, 0),
        "\n    info -- Show what the server knows of the client and itself\n\n    q9 info [ -s ]\n"};
    static constexpr ErrorId Init = {ErrorOf(MsgGroup::Help, 82, E_INFO, EV_NONE, 0),
        "\n    init -- Create a personal server in the current directory\n\n    q9 init [ -c stream -C -xi -n ]\n"};
    static constexpr ErrorId Istat = {ErrorOf(MsgGroup::Help, 83, E_INFO, EV_NONE, 0),
        "\n    istat -- Show a stream's integration state\n\n    q9 istat [ -a -c -r -s ] stream\n"};
    static constexpr ErrorId Integ = {ErrorOf(MsgGroup::Help, 84, E_INFO, EV_NONE, 0),
        "\n    integ -- Open files for branching or merging\n\n    q9 integ [ -c changelist -d -f -h -i -o -n -m max -r -t -v ] [ -b branch ] from[revRange] to\n"};
    static constexpr ErrorId Integed = {ErrorOf(MsgGroup::Help, 85, E_INFO, EV_NONE, 0),
        "\n    integed -- List integrations of files\n\n    q9 integed [ -b branch -m max ] file ...\n"};
    static constexpr ErrorId Interchanges = {ErrorOf(MsgGroup::Help, 90, E_INFO, EV_NONE, 0),
        "\n    interchanges -- List changes not yet integrated from one set of files to another\n\n    q9 interchanges [ -f -l -r -t -u ] [ -b branch ] from[revRange] to\n"};
    static constexpr ErrorId Job = {ErrorOf(MsgGroup::Help, 91, E_INFO, EV_NONE, 0),
        "\n    job -- Create or edit a job\n\n    q9 job [ -f ] [ -d | -o | -i ] [ jobname ]\n"};
    static constexpr ErrorId Jobs = {ErrorOf(MsgGroup::Help, 92, E_INFO, EV_NONE, 0),
        "\n    jobs -- List jobs\n\n    q9 jobs [ -e query -i -l -m max -r ] [ file[revRange] ... ]\n"};
    static constexpr ErrorId Jobspec = {ErrorOf(MsgGroup::Help, 93, E_INFO, EV_NONE, 0),
        "\n    jobspec -- Edit the job template\n\n    q9 jobspec [ -i | -o ]\n"};
    static constexpr ErrorId Jobview = {ErrorOf(MsgGroup::Help, 96, E_INFO, EV_NONE, 0),
        "\n    jobview -- Job views: words, field=value, field<value, and the combinations with &, \n"};
    static constexpr ErrorId Journalcopy = {ErrorOf(MsgGroup::Help, 97, E_INFO, EV_NONE, 0),
        "\n    journalcopy -- Copy the master's journal to a standby replica's own files\n\n    q9 journalcopy [ -i interval ]\n"};
    static constexpr ErrorId Journaldbchecksums = {ErrorOf(MsgGroup::Help, 98, E_INFO, EV_NONE, 0),
        "\n    journaldbchecksums -- Write checksums of the tables into the journal\n\n    q9 journaldbchecksums [ -t tableincludelist | -T tableexcludelist ] [ -l level ] [ -v version ] [ -z ]\n"};
    static constexpr ErrorId Journals = {ErrorOf(MsgGroup::Help, 99, E_INFO, EV_NONE, 0),
        "\n    journals -- List the journals the server has written\n\n    q9 journals [ -F filter -T fields -m max ]\n"};
    static constexpr ErrorId Key = {ErrorOf(MsgGroup::Help, 100, E_INFO, EV_NONE, 0),
        "\n    key -- Display, set, increment or delete a key\n\n    q9 key [ -d -i ] name [ value ]\n"};
    static constexpr ErrorId Keys = {ErrorOf(MsgGroup::Help, 101, E_INFO, EV_NONE, 0),
        "\n    keys -- List keys\n\n    q9 keys [ -e pattern ] [ -m max ]\n"};
    static constexpr ErrorId Label = {ErrorOf(MsgGroup::Help, 102, E_INFO, EV_NONE, 0),
        "\n    label -- Create or edit a label\n\n    q9 label [ -f -g -t template ] [ -d | -o | -i ] labelname\n"};
    static constexpr ErrorId Labels = {ErrorOf(MsgGroup::Help, 103, E_INFO, EV_NONE, 0),
        "\n    labels -- List labels\n\n    q9 labels [ -t -u user -e pattern -m max ] [ file[revRange] ]\n"};
    static constexpr ErrorId Labelsync = {ErrorOf(MsgGroup::Help, 104, E_INFO, EV_NONE, 0),
        "\n    labelsync -- Synchronise a label with revisions\n\n    q9 labelsync [ -a -d -g -n -q ] -l label [ file[revRange] ... ]\n"};
    static constexpr ErrorId Legal = {ErrorOf(MsgGroup::Help, 105, E_INFO, EV_NONE, 0),
        "\n    legal -- Notices: this system and the libraries it is built with are used under their licences.\n"};
    static constexpr ErrorId Ldap = {ErrorOf(MsgGroup::Help, 106, E_INFO, EV_NONE, 0),
        "\n    ldap -- Create, change or delete an LDAP configuration\n\n    q9 ldap [ -d | -o | -i ] [ -t ] name\n"};
    static constexpr ErrorId Ldaps = {ErrorOf(MsgGroup::Help, 107, E_INFO, EV_NONE, 0),
        "\n    ldaps -- List LDAP configurations\n\n    q9 ldaps [ -A ] [ -t username ]\n"};
    static constexpr ErrorId Ldapsync = {ErrorOf(MsgGroup::Help, 108, E_INFO, EV_NONE, 0),
        "\n    ldapsync -- Update groups and users from LDAP\n\n    q9 ldapsync [ -g | -u ] [ -n -i interval ] [ name ... ]\n"};
    static constexpr ErrorId List = {ErrorOf(MsgGroup::Help, 109, E_INFO, EV_NONE, 0),
        "\n    list -- Make a temporary label from files\n\n    q9 list [ -l label ] [ -C ] [ -M ] file[revRange] ...\n"};
    static constexpr ErrorId Lock = {ErrorOf(MsgGroup::Help, 110, E_INFO, EV_NONE, 0),
        "\n    lock -- Lock open files against submits by others\n\n    q9 lock [ -c changelist ] [ file ... ]\n"};
    static constexpr ErrorId Lockstat = {ErrorOf(MsgGroup::Help, 111, E_INFO, EV_NONE, 0),
        "\n    lockstat -- Show the table locks held\n\n    q9 lockstat [ -c client | -C ]\n"};
    static constexpr ErrorId Logappend = {ErrorOf(MsgGroup::Help, 112, E_INFO, EV_NONE, 0),
        "\n    logappend -- Append a line to the server's log\n\n    q9 logappend -a 'text'\n"};
    static constexpr ErrorId Logger = {ErrorOf(MsgGroup::Help, 113, E_INFO, EV_NONE, 0),
        "\n    logger -- Report changed jobs and changelists\n\n    q9 logger [ -c sequence ] [ -t counter ]\n"};
    static constexpr ErrorId Login = {ErrorOf(MsgGroup::Help, 114, E_INFO, EV_NONE, 0),
        "\n    login -- Log in to the server\n\n    q9 login [ -a -p ] [ -h host ] [ user ]\n"};
    static constexpr ErrorId Login2 = {ErrorOf(MsgGroup::Help, 115, E_INFO, EV_NONE, 0),
        "\n    login2 -- Complete a second-factor authentication\n\n    q9 login2 [ -p -R ] [ -s status ] [ -m method ] [ user ]\n"};
    static constexpr ErrorId Logout = {ErrorOf(MsgGroup::Help, 116, E_INFO, EV_NONE, 0),
        "\n    logout -- Log out of the server\n\n    q9 logout [ -a ] [ user ]\n"};
    static constexpr ErrorId Logparse = {ErrorOf(MsgGroup::Help, 117, E_INFO, EV_NONE, 0),
        "\n    logparse -- Read records of a structured log\n\n    q9 logparse [ -F filter -T fields -s offset ] logfile\n"};
    static constexpr ErrorId Logrotate = {ErrorOf(MsgGroup::Help, 118, E_INFO, EV_NONE, 0),
        "\n    logrotate -- Rotate the structured logs\n\n    q9 logrotate [ -l log ]\n"};
    static constexpr ErrorId Logschema = {ErrorOf(MsgGroup::Help, 119, E_INFO, EV_NONE, 0),
        "\n    logschema -- Show the record layouts of the structured logs\n\n    q9 logschema -a | recordtype\n"};
    static constexpr ErrorId Logstat = {ErrorOf(MsgGroup::Help, 120, E_INFO, EV_NONE, 0),
        "\n    logstat -- Show the structured logs and their sizes\n\n    q9 logstat [ -s ] [ log ]\n"};
    static constexpr ErrorId Logtail = {ErrorOf(MsgGroup::Help, 124, E_INFO, EV_NONE, 0),
        "\n    logtail -- Show the end of a structured log\n\n    q9 logtail [ -b blocksize ] [ -s start [ -m max ] ] [ -l log ]\n"};
    static constexpr ErrorId Merge = {ErrorOf(MsgGroup::Help, 125, E_INFO, EV_NONE, 0),
        "\n    merge -- Merge one set of files into another\n\n    q9 merge [ -c changelist -m max -n -q -F ] [ -b branch | -S stream ] [ from ] to\n"};
    static constexpr ErrorId Merge3 = {ErrorOf(MsgGroup::Help, 126, E_INFO, EV_NONE, 0),
        "\n    merge3 -- Merge three revisions of a file into a fourth\n\n    q9 merge3 base theirs yours output\n"};
    static constexpr ErrorId Monitor = {ErrorOf(MsgGroup::Help, 127, E_INFO, EV_NONE, 0),
        "\n    monitor -- Show or control the running commands\n\n    q9 monitor show [ -a -e -l -L -s R|T|P|B|F|I ] | clear id | terminate id | pause id | resume id\n"};
    static constexpr ErrorId Move = {ErrorOf(MsgGroup::Help, 128, E_INFO, EV_NONE, 0),
        "\n    move -- Move open files to a new name\n\n    q9 move [ -c changelist -f -n -k ] from to\n"};
    static constexpr ErrorId Maxlocktime = {ErrorOf(MsgGroup::Help, 129, E_INFO, EV_NONE, 0),
        "\n    maxlocktime -- Group limit: how long a command of the group's members may hold table locks, in milliseconds.\n"};
    static constexpr ErrorId Maxopenfiles = {ErrorOf(MsgGroup::Help, 130, E_INFO, EV_NONE, 0),
        "\n    maxopenfiles -- Group limit: how many files a command of the group's members may open at once.\n"};
    static constexpr ErrorId Maxresults = {ErrorOf(MsgGroup::Help, 131, E_INFO, EV_NONE, 0),
        "\n    maxresults -- Group limit: how many rows a command of the group's members may return.\n"};
    static constexpr ErrorId Maxscanrows = {ErrorOf(MsgGroup::Help, 132, E_INFO, EV_NONE, 0),
        "\n    maxscanrows -- Group limit: how many rows a command of the group's members may read.\n"};
    static constexpr ErrorId Networkaddress = {ErrorOf(MsgGroup::Help, 133, E_INFO, EV_NONE, 0),
        "\n    networkaddress -- Network addresses: [protocol:][host:]port, with tcp, tcp4, tcp6, ssl, rsh and jsh.\n"};
    static constexpr ErrorId Obliterate = {ErrorOf(MsgGroup::Help, 134, E_INFO, EV_NONE, 0),
        "\n    obliterate -- Remove files and their history for good\n\n    q9 obliterate [ -a -b -h -y ] file[revRange] ...\n"};
    static constexpr ErrorId Opened = {ErrorOf(MsgGroup::Help, 135, E_INFO, EV_NONE, 0),
        "\n    opened -- List open files\n\n    q9 opened [ -a -c changelist -C client -u user -m max -s ] [ file ... ]\n"};
    static constexpr ErrorId Passwd = {ErrorOf(MsgGroup::Help, 136, E_INFO, EV_NONE, 0),
        "\n    passwd -- Change a user's password\n\n    q9 passwd [ -O oldpassword -P newpassword ] [ user ]\n"};
    static constexpr ErrorId Ping = {ErrorOf(MsgGroup::Help, 137, E_INFO, EV_NONE, 0),
        "\n    ping -- Measure the network between the server and the client\n\n    q9 ping [ -f -p pause ] [ -i iterations ] [ -t seconds ] [ -c messages ] [ -s server_message_size ] [ -r client_message_size ]\n"};
    static constexpr ErrorId Populate = {ErrorOf(MsgGroup::Help, 138, E_INFO, EV_NONE, 0),
        "\n    populate -- Branch files without a workspace\n\n    q9 populate [ -d description -f -m max -n -o ] [ -b branch | -S stream ] from to\n"};
    static constexpr ErrorId Print = {ErrorOf(MsgGroup::Help, 139, E_INFO, EV_NONE, 0),
        "\n    print -- Print depot files\n\n    q9 print [ -a -A -k -o localFile -q -m max ] file[revRange] ...\n"};
    static constexpr ErrorId Property = {ErrorOf(MsgGroup::Help, 140, E_INFO, EV_NONE, 0),
        "\n    property -- Add, delete or list server properties\n\n    q9 property -a -n name -v value [ -s seq ] [ -u user | -g group ] | -d -n name | -l [ -A -n name ]\n"};
    static constexpr ErrorId Protect = {ErrorOf(MsgGroup::Help, 141, E_INFO, EV_NONE, 0),
        "\n    protect -- Edit the protections table\n\n    q9 protect [ -o | -i ]\n"};
    static constexpr ErrorId Protects = {ErrorOf(MsgGroup::Help, 142, E_INFO, EV_NONE, 0),
        "\n    protects -- Show the protections that apply\n\n    q9 protects [ -a | -g group | -u user ] [ -h host ] [ -m ] [ file ... ]\n"};
    static constexpr ErrorId Proxy = {ErrorOf(MsgGroup::Help, 143, E_INFO, EV_NONE, 0),
        "\n    proxy -- The caching proxy q9p keeps copies of archive files near the clients that read them.\n"};
    static constexpr ErrorId Prune = {ErrorOf(MsgGroup::Help, 144, E_INFO, EV_NONE, 0),
        "\n    prune -- Remove a stream's unmodified files\n\n    q9 prune -S stream [ -y ]\n"};
    static constexpr ErrorId Pull = {ErrorOf(MsgGroup::Help, 145, E_INFO, EV_NONE, 0),
        "\n    pull -- Copy journal and archives from the master to a replica\n\n    q9 pull [ -i interval -J prefix -P serverID -T tables ] | -u [ -b N -i N ] | -l [ -s -j ]\n"};
    static constexpr ErrorId Pubkey = {ErrorOf(MsgGroup::Help, 146, E_INFO, EV_NONE, 0),
        "\n    pubkey -- Add or delete a user's public key\n\n    q9 pubkey [ -d ] [ -f ] [ -i ] [ -u user ] -s scope\n"};
    static constexpr ErrorId Pubkeys = {ErrorOf(MsgGroup::Help, 147, E_INFO, EV_NONE, 0),
        "\n    pubkeys -- List users' public keys\n\n    q9 pubkeys [ -u user ] [ -s scope ] [ -m max ]\n"};
    static constexpr ErrorId Push = {ErrorOf(MsgGroup::Help, 148, E_INFO, EV_NONE, 0),
        "\n    push -- Copy changes from this server to a remote one\n\n    q9 push [ -r remote -n -v -Ox ] [ -S stream ] [ file ... ]\n"};
    static constexpr ErrorId Rebase = {ErrorOf(MsgGroup::Help, 149, E_INFO, EV_NONE, 0),
        "\n    rebase -- Bring changes made elsewhere into a graph depot branch\n\n    q9 rebase [ -c changelist ] [ file ... ]\n"};
    static constexpr ErrorId Rec = {ErrorOf(MsgGroup::Help, 159, E_INFO, EV_NONE, 0),
        "\n    rec -- Reconcile the workspace with the depot (the same as reconcile)\n\n    q9 rec [ -c changelist -e -a -d -f -I -l -m -n -w ] [ file ... ]\n"};
    static constexpr ErrorId Reconcile = {ErrorOf(MsgGroup::Help, 161, E_INFO, EV_NONE, 0),
        "\n    reconcile -- Open files for add, delete and edit to match the workspace\n\n    q9 reconcile [ -c changelist -e -a -d -f -I -l -m -n -w ] [ file ... ]\n"};
    static constexpr ErrorId Registry = {ErrorOf(MsgGroup::Help, 169, E_INFO, EV_NONE, 0),
        "\n    registry -- Registry settings hold variables set with 'q9 set' on systems that have a registry.\n"};
    static constexpr ErrorId Reload = {ErrorOf(MsgGroup::Help, 172, E_INFO, EV_NONE, 0),
        "\n    reload -- Reload an unloaded workspace, label or task stream\n\n    q9 reload [ -f -c client | -l label | -s stream ] [ -p address ]\n"};
    static constexpr ErrorId Remote = {ErrorOf(MsgGroup::Help, 173, E_INFO, EV_NONE, 0),
        "\n    remote -- Create, change or delete a remote specification\n\n    q9 remote [ -f ] [ -d | -o | -i ] remoteID\n"};
    static constexpr ErrorId Remotes = {ErrorOf(MsgGroup::Help, 174, E_INFO, EV_NONE, 0),
        "\n    remotes -- List remote specifications\n\n    q9 remotes [ -u user ] [ -e pattern ] [ -m max ]\n"};
    static constexpr ErrorId Rename = {ErrorOf(MsgGroup::Help, 175, E_INFO, EV_NONE, 0),
        "\n    rename -- Rename files (edit and move)\n\n    q9 rename [ -c changelist -f -n -k ] from to\n"};
    static constexpr ErrorId Renameuser = {ErrorOf(MsgGroup::Help, 176, E_INFO, EV_NONE, 0),
        "\n    renameuser -- Rename a user everywhere\n\n    q9 renameuser --from=old --to=new\n"};
    static constexpr ErrorId Reopen = {ErrorOf(MsgGroup::Help, 177, E_INFO, EV_NONE, 0),
        "\n    reopen -- Change the changelist or type of open files\n\n    q9 reopen [ -c changelist ] [ -t filetype ] file ...\n"};
    static constexpr ErrorId Replicate = {ErrorOf(MsgGroup::Help, 178, E_INFO, EV_NONE, 0),
        "\n    replicate -- Copy journal records from one server to another\n\n    q9 replicate [ -j token -s statefile -i interval -k -J prefix -T tables ] [ command ]\n"};
    static constexpr ErrorId Replication = {ErrorOf(MsgGroup::Help, 179, E_INFO, EV_NONE, 0),
        "\n    replication -- Replication: replicas pull the master's journal and archives; see 'q9 help pull'.\n"};
    static constexpr ErrorId Repo = {ErrorOf(MsgGroup::Help, 180, E_INFO, EV_NONE, 0),
        "\n    repo -- Create, change or delete a repository of a graph depot\n\n    q9 repo [ -d | -o | -i ] name\n"};
    static constexpr ErrorId Repos = {ErrorOf(MsgGroup::Help, 181, E_INFO, EV_NONE, 0),
        "\n    repos -- List the repositories of graph depots\n\n    q9 repos [ -e pattern -m max -u user -O owner ]\n"};
    static constexpr ErrorId Reshelve = {ErrorOf(MsgGroup::Help, 182, E_INFO, EV_NONE, 0),
        "\n    reshelve -- Copy shelved files to another shelf\n\n    q9 reshelve [ -f -p ] -s changelist [ -c changelist ] [ file ... ]\n"};
    static constexpr ErrorId Resolve = {ErrorOf(MsgGroup::Help, 183, E_INFO, EV_NONE, 0),
        "\n    resolve -- Merge open files with other revisions\n\n    q9 resolve [ -a flag -d flags -f -n -N -o -t -v ] [ -c changelist ] [ file ... ]\n"};
    static constexpr ErrorId Resolved = {ErrorOf(MsgGroup::Help, 184, E_INFO, EV_NONE, 0),
        "\n    resolved -- List files resolved but not submitted\n\n    q9 resolved [ -o ] [ file ... ]\n"};
    static constexpr ErrorId Restore = {ErrorOf(MsgGroup::Help, 185, E_INFO, EV_NONE, 0),
        "\n    restore -- Restore archived revisions\n\n    q9 restore [ -n -q ] -D depot file[revRange] ...\n"};
    static constexpr ErrorId Resubmit = {ErrorOf(MsgGroup::Help, 186, E_INFO, EV_NONE, 0),
        "\n    resubmit -- Submit the changes left after unsubmit\n\n    q9 resubmit [ -i -m -R -e ]\n"};
    static constexpr ErrorId Retype = {ErrorOf(MsgGroup::Help, 187, E_INFO, EV_NONE, 0),
        "\n    retype -- Change the file type of revisions\n\n    q9 retype [ -l -n ] -t filetype file[revRange] ...\n"};
    static constexpr ErrorId Revert = {ErrorOf(MsgGroup::Help, 188, E_INFO, EV_NONE, 0),
        "\n    revert -- Discard changes to open files\n\n    q9 revert [ -a -n -k -w -c changelist ] file ...\n"};
    static constexpr ErrorId Review = {ErrorOf(MsgGroup::Help, 189, E_INFO, EV_NONE, 0),
        "\n    review -- List and track changes for the review daemon\n\n    q9 review [ -c changelist ] [ -t counter ]\n"};
    static constexpr ErrorId Reviews = {ErrorOf(MsgGroup::Help, 190, E_INFO, EV_NONE, 0),
        "\n    reviews -- List the users who review files\n\n    q9 reviews [ -C client ] [ -c changelist ] [ file ... ]\n"};
    static constexpr ErrorId Revisions = {ErrorOf(MsgGroup::Help, 191, E_INFO, EV_NONE, 0),
        "\n    revisions -- Revisions: file#n, file#head, file#have, file#none, file@change, file@label, file@client and file@date.\n"};
    static constexpr ErrorId RevokePermission = {ErrorOf(MsgGroup::Help, 192, E_INFO, EV_NONE, 0),
        "\n    revoke-permission -- Take a permission on a repository from a user or group\n\n    q9 revoke-permission -n repo [ -u user | -g group ] -p permission\n"};
    static constexpr ErrorId Search = {ErrorOf(MsgGroup::Help, 193, E_INFO, EV_NONE, 0),
        "\n    search -- List jobs that hold words\n\n    q9 search [ -m max ] word ...\n"};
    static constexpr ErrorId Serverid = {ErrorOf(MsgGroup::Help, 194, E_INFO, EV_NONE, 0),
        "\n    serverid -- Set or show the server's identity\n\n    q9 serverid [ name ]\n"};
    static constexpr ErrorId Server = {ErrorOf(MsgGroup::Help, 195, E_INFO, EV_NONE, 0),
        "\n    server -- Create, change or delete a server specification\n\n    q9 server [ -d | -o | -i ] [ -c edge-server | commit-server ] serverID\n"};
    static constexpr ErrorId Servers = {ErrorOf(MsgGroup::Help, 196, E_INFO, EV_NONE, 0),
        "\n    servers -- List server specifications\n\n    q9 servers [ -J | --replication-status ]\n"};
    static constexpr ErrorId Set = {ErrorOf(MsgGroup::Help, 197, E_INFO, EV_NONE, 0),
        "\n    set -- Set or show the client's variables\n\n    q9 set [ -q -s -S ] [ var=[value] ]\n"};
    static constexpr ErrorId Shelve = {ErrorOf(MsgGroup::Help, 198, E_INFO, EV_NONE, 0),
        "\n    shelve -- Store files on the server without submitting them\n\n    q9 shelve [ -a option -c changelist -p ] [ -f | -r ] [ -d ] [ file ... ]\n"};
    static constexpr ErrorId ShowPermission = {ErrorOf(MsgGroup::Help, 199, E_INFO, EV_NONE, 0),
        "\n    show-permission -- List permissions on a repository\n\n    q9 show-permission -n repo [ -u user | -g group ]\n"};
    static constexpr ErrorId Simple = {ErrorOf(MsgGroup::Help, 223, E_INFO, EV_NONE, 0),
        "\n    simple -- The basic commands: add, change, changes, client, delete, describe, diff, edit, filelog, files, have, help, info, opened, print, resolve, revert, submit, sync and where.\n"};
    static constexpr ErrorId Sizes = {ErrorOf(MsgGroup::Help, 224, E_INFO, EV_NONE, 0),
        "\n    sizes -- Show the sizes of files\n\n    q9 sizes [ -a -A -S -s -z ] [ -b blocksize ] [ -m max ] file[revRange] ...\n"};
    static constexpr ErrorId Snap = {ErrorOf(MsgGroup::Help, 226, E_INFO, EV_NONE, 0),
        "\n    snap -- Copy lazy copies into archives of their own\n\n    q9 snap [ -n ] file[revRange] ... [ archive ]\n"};
    static constexpr ErrorId Spec = {ErrorOf(MsgGroup::Help, 227, E_INFO, EV_NONE, 0),
        "\n    spec -- Edit the form of a specification type\n\n    q9 spec [ -d | -i | -o ] type\n"};
    static constexpr ErrorId Status = {ErrorOf(MsgGroup::Help, 228, E_INFO, EV_NONE, 0),
        "\n    status -- Preview what reconcile would open (the same as reconcile -n)\n\n    q9 status [ -c changelist -e -a -d -f -I -l -m ] [ file ... ]\n"};
    static constexpr ErrorId Stream = {ErrorOf(MsgGroup::Help, 229, E_INFO, EV_NONE, 0),
        "\n    stream -- Create, change or delete a stream specification\n\n    q9 stream [ -f -d -o -v -i ] [ -P parent -t type ] [ streamname ]\n"};
    static constexpr ErrorId Streamcmds = {ErrorOf(MsgGroup::Help, 237, E_INFO, EV_NONE, 0),
        "\n    streamcmds -- Stream commands: stream, streams, istat, switch, merge, copy and populate with -S.\n"};
    static constexpr ErrorId Streamintro = {ErrorOf(MsgGroup::Help, 238, E_INFO, EV_NONE, 0),
        "\n    streamintro -- Streams: a stream is a branch with a parent and a type (mainline, development, release, virtual, task).\n"};
    static constexpr ErrorId Streams = {ErrorOf(MsgGroup::Help, 239, E_INFO, EV_NONE, 0),
        "\n    streams -- List streams\n\n    q9 streams [ -U -F filter -T fields -m max ] [ stream ... ]\n"};
    static constexpr ErrorId Submit = {ErrorOf(MsgGroup::Help, 249, E_INFO, EV_NONE, 0),
        "\n    submit -- Submit open files to the depot\n\n    q9 submit [ -r -s -f option --noretransfer 0|1 ] [ -c changelist | -e shelf | -d description ] [ file ]\n"};
    static constexpr ErrorId Switch = {ErrorOf(MsgGroup::Help, 254, E_INFO, EV_NONE, 0),
        "\n    switch -- Switch a personal server's workspace to another stream\n\n    q9 switch [ -c -m -r -v ] stream\n"};
    static constexpr ErrorId Sync = {ErrorOf(MsgGroup::Help, 255, E_INFO, EV_NONE, 0),
        "\n    sync -- Bring workspace files up to date with the depot\n\n    q9 sync [ -f -k -L -n -N -q -r -s ] [ -m max ] [ file[revRange] ... ]\n"};
    static constexpr ErrorId Tag = {ErrorOf(MsgGroup::Help, 256, E_INFO, EV_NONE, 0),
        "\n    tag -- Add files to a label\n\n    q9 tag [ -d -g -n -U ] -l label file[revRange] ...\n"};
    static constexpr ErrorId Tickets = {ErrorOf(MsgGroup::Help, 257, E_INFO, EV_NONE, 0),
        "\n    tickets -- Tickets: 'q9 login' writes a ticket to the file Q9TICKETS names; later commands use it in place of a password.\n"};
    static constexpr ErrorId Trigger = {ErrorOf(MsgGroup::Help, 258, E_INFO, EV_NONE, 0),
        "\n    trigger -- Triggers run site scripts when commands reach given points; see 'q9 help triggers'.\n"};
    static constexpr ErrorId Triggers = {ErrorOf(MsgGroup::Help, 259, E_INFO, EV_NONE, 0),
        "\n    triggers -- Edit the table of triggers\n\n    q9 triggers [ -o | -i ]\n"};
    static constexpr ErrorId Trust = {ErrorOf(MsgGroup::Help, 260, E_INFO, EV_NONE, 0),
        "\n    trust -- Establish trust in an SSL server\n\n    q9 trust [ -l -y -n -d -f -r -i fingerprint ]\n"};
    static constexpr ErrorId Tunables = {ErrorOf(MsgGroup::Help, 261, E_INFO, EV_NONE, 0),
        "\n    tunables -- Tunables are configuration variables that change the server's limits; 'q9 help undoc' lists them.\n"};
    static constexpr ErrorId Typemap = {ErrorOf(MsgGroup::Help, 262, E_INFO, EV_NONE, 0),
        "\n    typemap -- Edit the table of file types by path\n\n    q9 typemap [ -o | -i ]\n"};
    static constexpr ErrorId Undo = {ErrorOf(MsgGroup::Help, 263, E_INFO, EV_NONE, 0),
        "\n    undo -- Undo a range of revisions\n\n    q9 undo [ -n -c changelist ] file[revRange]\n"};
    static constexpr ErrorId Unload = {ErrorOf(MsgGroup::Help, 264, E_INFO, EV_NONE, 0),
        "\n    unload -- Move a workspace, label or task stream to the unload depot\n\n    q9 unload [ -f -L -p -z ] [ -c client | -l label | -s stream ] [ -o file ]\n"};
    static constexpr ErrorId Unlock = {ErrorOf(MsgGroup::Help, 320, E_INFO, EV_NONE, 0),
        "\n    unlock -- Release the locks of open files\n\n    q9 unlock [ -c changelist | -s shelf ] [ -f ] [ -x ] [ file ... ]\n"};
    static constexpr ErrorId Unshelve = {ErrorOf(MsgGroup::Help, 337, E_INFO, EV_NONE, 0),
        "\n    unshelve -- Restore shelved files into a workspace\n\n    q9 unshelve -s changelist [ -f -n ] [ -c changelist ] [ -b branch | -S stream ] [ file ... ]\n"};
    static constexpr ErrorId Unsubmit = {ErrorOf(MsgGroup::Help, 338, E_INFO, EV_NONE, 0),
        "\n    unsubmit -- Take submitted changes out of a personal server for resubmitting\n\n    q9 unsubmit [ -n ] file[revRange] ...\n"};
    static constexpr ErrorId Undoc = {ErrorOf(MsgGroup::Help, 339, E_INFO, EV_NONE, 0),
        "\n    undoc -- Commands and options that are not documented elsewhere and the tunables.\n"};
    static constexpr ErrorId Unzip = {ErrorOf(MsgGroup::Help, 340, E_INFO, EV_NONE, 0),
        "\n    unzip -- Import files from a zip bundle\n\n    q9 unzip [ -f -n -A -I ] [ -v ] --enable-dvcs-triggers -i zipfile\n"};
    static constexpr ErrorId User = {ErrorOf(MsgGroup::Help, 341, E_INFO, EV_NONE, 0),
        "\n    user -- Create, change or delete a user specification\n\n    q9 user [ -f ] [ -d | -o | -i ] [ username ]\n"};
    static constexpr ErrorId Users = {ErrorOf(MsgGroup::Help, 342, E_INFO, EV_NONE, 0),
        "\n    users -- List users\n\n    q9 users [ -l -a -r -c ] [ -m max ] [ user ... ]\n"};
    static constexpr ErrorId Verify = {ErrorOf(MsgGroup::Help, 343, E_INFO, EV_NONE, 0),
        "\n    verify -- Check the digests of archive files\n\n    q9 verify [ -m max -q -s -t -u -v -X -z ] file[revRange] ...\n"};
    static constexpr ErrorId Views = {ErrorOf(MsgGroup::Help, 344, E_INFO, EV_NONE, 0),
        "\n    views -- Views: lines of depot and workspace paths with ... and * wildcards; a leading - leaves paths out.\n"};
    static constexpr ErrorId Where = {ErrorOf(MsgGroup::Help, 345, E_INFO, EV_NONE, 0),
        "\n    where -- Show how files map through the workspace view\n\n    q9 where [ file ... ]\n"};
    static constexpr ErrorId Workspace = {ErrorOf(MsgGroup::Help, 346, E_INFO, EV_NONE, 0),
        "\n    workspace -- Create or edit a workspace specification (the same as client)\n\n    q9 workspace [ -f -t template ] [ -d | -o | -i ] [ clientname ]\n"};
    static constexpr ErrorId Zip = {ErrorOf(MsgGroup::Help, 347, E_INFO, EV_NONE, 0),
        "\n    zip -- Write files and their history to a zip bundle\n\n    q9 zip -o file [ -r -A -I ] [ -c changelist ] file[revRange] ...\n"};
    static constexpr ErrorId GraphDepot = {ErrorOf(MsgGroup::Help, 348, E_INFO, EV_NONE, 0),
        "\n    graph-depot -- Graph depots hold repositories of content-addressed commits; run 'q9 help -t graph commands' for their commands.\n"};
    static constexpr ErrorId GraphCommands = {ErrorOf(MsgGroup::Help, 349, E_INFO, EV_NONE, 0),
        "\n    graph-commands -- Graph depot commands: add, client, delete, describe, diff, edit, filelog, files, fstat, have, lock, log, merge, opened, reconcile, revert, submit, switch, sync and tag.\n"};
    static constexpr ErrorId GraphAdd = {ErrorOf(MsgGroup::Help, 350, E_INFO, EV_NONE, 0),
        "\n    graph-add -- Open new files of a graph depot repository for adding\n\n    q9 graph add [ -c changelist -n ] file ...\n"};
    static constexpr ErrorId GraphClient = {ErrorOf(MsgGroup::Help, 378, E_INFO, EV_NONE, 0),
        "\n    graph-client -- Create or edit a workspace of a graph depot repository\n\n    q9 graph client [ -f ] [ -d | -o | -i ] [ clientname ]\n"};
    static constexpr ErrorId GraphDelete = {ErrorOf(MsgGroup::Help, 379, E_INFO, EV_NONE, 0),
        "\n    graph-delete -- Open files of a graph depot repository for deletion\n\n    q9 graph delete [ -c changelist -n ] file ...\n"};
    static constexpr ErrorId GraphDescribe = {ErrorOf(MsgGroup::Help, 417, E_INFO, EV_NONE, 0),
        "\n    graph-describe -- Show a commit of a graph depot repository\n\n    q9 graph describe [ -a ] commit\n"};
    static constexpr ErrorId GraphDiff = {ErrorOf(MsgGroup::Help, 418, E_INFO, EV_NONE, 0),
        "\n    graph-diff -- Compare workspace files with a graph depot repository\n\n    q9 graph diff [ file ... ]\n"};
    static constexpr ErrorId GraphEdit = {ErrorOf(MsgGroup::Help, 419, E_INFO, EV_NONE, 0),
        "\n    graph-edit -- Open files of a graph depot repository for editing\n\n    q9 graph edit [ -c changelist -n ] file ...\n"};
    static constexpr ErrorId GraphFilelog = {ErrorOf(MsgGroup::Help, 424, E_INFO, EV_NONE, 0),
        "\n    graph-filelog -- List the commits that changed files of a repository\n\n    q9 graph filelog [ -m max ] file ...\n"};
    static constexpr ErrorId GraphFiles = {ErrorOf(MsgGroup::Help, 425, E_INFO, EV_NONE, 0),
        "\n    graph-files -- List files of a graph depot repository\n\n    q9 graph files [ -m max ] file[@commit] ...\n"};
    static constexpr ErrorId GraphFstat = {ErrorOf(MsgGroup::Help, 426, E_INFO, EV_NONE, 0),
        "\n    graph-fstat -- Show information of graph depot files\n\n    q9 graph fstat [ -m max ] file ...\n"};
    static constexpr ErrorId GraphLock = {ErrorOf(MsgGroup::Help, 386, E_INFO, EV_NONE, 0),
        "\n    graph-lock -- Lock a file or reference of a repository\n\n    q9 graph lock -n repo [ -r ref ] file\n"};
    static constexpr ErrorId GraphLog = {ErrorOf(MsgGroup::Help, 387, E_INFO, EV_NONE, 0),
        "\n    graph-log -- List the commits of a repository\n\n    q9 graph log -n repo [ -m max ] [ -b branch ]\n"};
    static constexpr ErrorId GraphHave = {ErrorOf(MsgGroup::Help, 388, E_INFO, EV_NONE, 0),
        "\n    graph-have -- List the commits a workspace has\n\n    q9 graph have [ file ... ]\n"};
    static constexpr ErrorId GraphMerge = {ErrorOf(MsgGroup::Help, 389, E_INFO, EV_NONE, 0),
        "\n    graph-merge -- Merge a branch of a repository\n\n    q9 graph merge -n repo [ -b branch ] --from ref\n"};
    static constexpr ErrorId GraphReconcile = {ErrorOf(MsgGroup::Help, 390, E_INFO, EV_NONE, 0),
        "\n    graph-reconcile -- Open files of a repository to match the workspace\n\n    q9 graph reconcile [ -n ] [ file ... ]\n"};
    static constexpr ErrorId GraphSubmit = {ErrorOf(MsgGroup::Help, 391, E_INFO, EV_NONE, 0),
        "\n    graph-submit -- Submit open files to a graph depot repository\n\n    q9 graph submit [ -d description ] [ -b branch ]\n"};
    static constexpr ErrorId GraphSwitch = {ErrorOf(MsgGroup::Help, 392, E_INFO, EV_NONE, 0),
        "\n    graph-switch -- Switch a workspace to another branch of a repository\n\n    q9 graph switch [ -a -l ] branch\n"};
    static constexpr ErrorId GraphSync = {ErrorOf(MsgGroup::Help, 393, E_INFO, EV_NONE, 0),
        "\n    graph-sync -- Bring workspace files of a repository up to date\n\n    q9 graph sync [ -f -n ] [ file ... ]\n"};
    static constexpr ErrorId GraphTag = {ErrorOf(MsgGroup::Help, 394, E_INFO, EV_NONE, 0),
        "\n    graph-tag -- Tag a commit of a repository\n\n    q9 graph tag -n repo [ -d ] tag [ commit ]\n"};
    static constexpr ErrorId GraphOpened = {ErrorOf(MsgGroup::Help, 395, E_INFO, EV_NONE, 0),
        "\n    graph-opened -- List open files of graph depot repositories\n\n    q9 graph opened [ -a ] [ file ... ]\n"};
    static constexpr ErrorId GraphRevert = {ErrorOf(MsgGroup::Help, 396, E_INFO, EV_NONE, 0),
        "\n    graph-revert -- Discard changes to open files of a repository\n\n    q9 graph revert [ -n ] file ...\n"};
    static constexpr ErrorId GraphAdministration = {ErrorOf(MsgGroup::Help, 397, E_INFO, EV_NONE, 0),
        "\n    graph-administration -- Graph depot administration: repo, repos and the permission commands.\n"};
    static constexpr ErrorId GraphReceivePack = {ErrorOf(MsgGroup::Help, 398, E_INFO, EV_NONE, 0),
        "\n    graph-receive-pack -- Receive a pack of objects into a repository\n\n    q9 graph receive-pack -n repo -i packfile [ -r ref ... ]\n"};
    static constexpr ErrorId GraphShowRef = {ErrorOf(MsgGroup::Help, 399, E_INFO, EV_NONE, 0),
        "\n    graph-show-ref -- List the references of a repository\n\n    q9 graph show-ref -n repo [ -a -t type -m max ]\n"};
    static constexpr ErrorId GraphRefHist = {ErrorOf(MsgGroup::Help, 408, E_INFO, EV_NONE, 0),
        "\n    graph-ref-hist -- List the history of references\n\n    q9 graph ref-hist [ -n repo ] [ -r ref ] [ -m max ]\n"};
    static constexpr ErrorId GraphPackObjects = {ErrorOf(MsgGroup::Help, 409, E_INFO, EV_NONE, 0),
        "\n    graph-pack-objects -- Write a pack of a repository's objects\n\n    q9 graph pack-objects -n repo [ -o file ]\n"};
    static constexpr ErrorId GraphSubmodule = {ErrorOf(MsgGroup::Help, 414, E_INFO, EV_NONE, 0),
        "\n    graph-submodule -- Configure a submodule of a repository\n\n    q9 graph submodule -n repo -p path -s subrepo\n"};
    static constexpr ErrorId GraphLsTree = {ErrorOf(MsgGroup::Help, 415, E_INFO, EV_NONE, 0),
        "\n    graph-ls-tree -- List a tree of a repository\n\n    q9 graph ls-tree -n repo tree\n"};
    static constexpr ErrorId Twofa = {ErrorOf(MsgGroup::Help, 416, E_INFO, EV_NONE, 0),
        "\n    2fa -- Second-factor authentication: login2 completes a login with the method the server's triggers offer.\n"};
    // clang-format on
};
