#include "broker/sampleconfig.h"

namespace {

const char kSample[] = R"(#-------------------------------------------------------------------------------
# Varnholt Broker configuration file.
#
# This file configures the broker by example. As shipped, the broker passes
# every command to the target server; uncomment and edit the examples below
# to reject, redirect or filter commands.
#-------------------------------------------------------------------------------

target      = localhost:1666;
listen      = 1667;
directory   = /tmp/q9broker;
logfile     = broker.log;
debug-level = server=1;
admin-name  = "Varnholt Admins";
admin-phone = 999/911;
admin-email = q9-admins@example.com;

# Compression of the connection from the broker to the server. Clients
# that want compression still get it on their own connection.
compress = false;

# The service user the broker authenticates as towards the servers, and
# the ticket file its tickets are kept in.
#service-user = broker-svc;
#ticket-file  = /home/q9broker/.q9tickets;

# Redirection mode. Pedantic redirection always redirects a command that a
# redirect rule matches. Selective redirection (the default) redirects only
# until the first command of a connection has been passed to the target;
# from then on redirect rules are carried out as passes, so that a client
# working on the target does not see some commands answered by another
# server.
redirection  = selective;
#redirection = pedantic;

#-------------------------------------------------------------------------------
# Alternate server definitions: servers that commands may be redirected to.
# An altserver may not be named "random": "destination = random;" picks one
# of the altservers at random. All servers must use one authentication
# server, so that a user's tickets are valid on each of them.
#-------------------------------------------------------------------------------

#altserver: replica
#{
#    target = replica.example.com:1666;
#}

#-------------------------------------------------------------------------------
# Command policies. Each "command:" block names a regular expression that
# the command name is matched against, then conditions and an action:
#
#   command: <regular expression>
#   {
#       flags       = <the flags the command must carry>;
#       args        = <regular expression one argument must match>;
#       user        = <regular expression for the user>;
#       workspace   = <regular expression for the workspace>;
#       prog        = <regular expression for the client program>;
#       version     = <regular expression for the client version>;
#
#       action      = pass | reject | redirect | filter;
#       destination = <altserver name, or random>;
#       execute     = <path to a filter program>;
#       message     = <text for the user>;
#   }
#
# "flags" sees each letter of a bundle ("-df" carries -f) and the long
# forms the server takes for a letter ("--force" is -f). "args" matches
# the arguments as the client typed them: a relative path, a wildcard or
# another spelling of the same files reads differently, so rules about
# which files a user may touch belong in the server's protections table.
#-------------------------------------------------------------------------------

# Reject every command while the server is being maintained.
#command: .*
#{
#    action  = reject;
#    message = "The server is down for maintenance until 10:00.";
#}

# Let one named user run "opened -a", and reject it for everyone else.
#command: ^opened$
#{
#    flags  = -a;
#    user   = ^build$;
#    action = pass;
#}
#command: ^opened$
#{
#    flags   = -a;
#    action  = reject;
#    message = "Use 'opened' without -a, please.";
#}

# Send "changes" to a filter script that decides.
#command: ^changes$
#{
#    action  = filter;
#    execute = /usr/local/bin/changes-filter;
#}

# Redirect "users" to the replica, and "fixes" to any altserver.
#command: ^users$
#{
#    action      = redirect;
#    destination = replica;
#}
#command: ^fixes$
#{
#    action      = redirect;
#    destination = random;
#}

# Two classes of super users: one may run anything, the other everything
# except obliterate.
#command: .*
#{
#    user   = ^super-all$;
#    action = pass;
#}
#command: ^obliterate$
#{
#    user    = ^super-;
#    action  = reject;
#    message = "Only super-all may obliterate.";
#}

# Reject programs that do not identify themselves.
#command: .*
#{
#    prog    = ^unknown$;
#    action  = reject;
#    message = "Please use a client that sets its program name.";
#}

# Reject commands whose arguments cover a whole depot (only this spelling
# of it: "..." in a workspace's root names the same files).
#command: ^(files|fstat|sync)$
#{
#    args    = ^//[^/]+/\.\.\.$;
#    action  = reject;
#    message = "Please name a narrower path than the whole depot.";
#}
)";

}   // namespace

const char *BrokerSampleConfig() { return kSample; }
