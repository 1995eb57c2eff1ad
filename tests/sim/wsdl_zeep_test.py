#!/usr/bin/python3
"""The simulator's WSDL through a standard SOAP toolkit (python3-zeep).

Starts the simulator program on a free port, builds a zeep client from
?wsdl, calls every one of the 27 operations and checks that each answers a
string holding the answer document of that operation.
"""
import os
import re
import subprocess
import sys
import threading

for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(var, None)
os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"

import zeep  # noqa: E402
from zeep.transports import Transport  # noqa: E402


def start_simulator(program):
    proc = subprocess.Popen([program, "--listen", "127.0.0.1:0", "--quiet"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    match = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)\n", line)
    if not match:
        proc.kill()
        raise SystemExit("simulator did not report its port: %r" % line)
    # Keep draining stderr so that the simulator never blocks on it.
    threading.Thread(target=proc.stderr.read, daemon=True).start()
    return proc, int(match.group(1))


def main():
    proc, port = start_simulator(sys.argv[1])
    failures = []
    try:
        url = "http://127.0.0.1:%d/Storews/StoreSrv.asmx?wsdl" % port
        transport = Transport(timeout=30, operation_timeout=30)
        transport.session.trust_env = False
        client = zeep.Client(url, transport=transport)
        service = client.service

        binding = client.wsdl.services["StoreSrv"].ports["StoreSrvSoap"].binding
        operations = sorted(binding._operations)
        if len(operations) != 27:
            failures.append("WSDL has %d operations, not 27" % len(operations))

        login = service.Login("<login><username>demo</username><password>demo</password></login>")
        token = re.fullmatch(r"<login><code>0</code><token>([0-9a-f]{64})</token></login>", login)
        if not token:
            raise SystemExit("Login answered %r" % login)
        t = "<token>%s</token>" % token.group(1)

        calls = {
            "FindPatient": "<findpatient>%s<patientid>P0000001</patientid></findpatient>",
            "PatientReplicate": "<patientreplicate>%s<maxrecords>3</maxrecords></patientreplicate>",
            "ExtendedPatientReplicate": "<extendedpatientreplicate>%s<maxrecords>3</maxrecords></extendedpatientreplicate>",
            "FindResult": "<findresult>%s<patientid>P0000001</patientid></findresult>",
            "ResultReplicate": "<resultreplicate>%s<maxrecords>3</maxrecords></resultreplicate>",
            "FindDocument": "<finddocument>%s<patientid>P0000001</patientid></finddocument>",
            "DocumentReplicate": "<documentreplicate>%s<maxrecords>3</maxrecords></documentreplicate>",
            "FindHealthCareProfessionalID": "<findhealthcareprofessionalid>%s<hcpcode>G1000001</hcpcode></findhealthcareprofessionalid>",
            "FindOrganisationID": "<findorganisationid>%s<organisationcode>ORG001</organisationcode></findorganisationid>",
            "eBizCount": "<ebizcount>%s</ebizcount>",
            "eBizPeek": "<ebizpeek>%s<maxmessages>2</maxmessages></ebizpeek>",
            "eBizDelete": "<ebizdelete>%s<messageid>E0000001</messageid></ebizdelete>",
            "InterfaceStatus": "<interfacestatus>%s</interfacestatus>",
            "MergePatient": "<mergepatient>%s<majorpatientid>P0000001</majorpatientid><minorpatientid>P0000002</minorpatientid></mergepatient>",
            "FindMerge": "<findmerge>%s<patientid>P0000001</patientid></findmerge>",
            "UnmergePatient": "<unmergepatient>%s<mergeid>M000001</mergeid></unmergepatient>",
            "SubscribeToStore": "<subscribetostore>%s<subscriber>zeep</subscriber></subscribetostore>",
            "UnSubscribeToStore": "<unsubscribetostore>%s<subscriber>zeep</subscriber></unsubscribetostore>",
            "AddPatientSubscription": "<addpatientsubscription>%s<patientid>P0000003</patientid></addpatientsubscription>",
            "AmendPatientSubscription": "<amendpatientsubscription>%s<subscriptionid>S0000001</subscriptionid><patientid>P0000004</patientid></amendpatientsubscription>",
            "AddResultSubscription": "<addresultsubscription>%s<patientid>P0000003</patientid><testcode>HB</testcode></addresultsubscription>",
            "AmendResultSubscription": "<amendresultsubscription>%s<subscriptionid>S0000002</subscriptionid><testcode>K</testcode></amendresultsubscription>",
            "GetMySubscriptions": "<getmysubscriptions>%s</getmysubscriptions>",
            "DeleteSubscription": "<deletesubscription>%s<subscriptionid>S0000001</subscriptionid></deletesubscription>",
            "GetTimeoutValue": "<gettimeoutvalue>%s</gettimeoutvalue>",
            "Logout": "<logout>%s</logout>",
        }
        called = {"Login"}
        for name, template in calls.items():  # dict order: Logout last
            answer = getattr(service, name)(template % t)
            called.add(name)
            root = name.lower()
            if not isinstance(answer, str):
                failures.append("%s returned %r, not a string" % (name, type(answer)))
            elif not re.match(r"<%s><code>0</code>.*</%s>$" % (root, root), answer, re.S):
                failures.append("%s answered %r" % (name, answer[:300]))
        missing = set(operations) - called
        if missing:
            failures.append("operations not called: %s" % sorted(missing))

        # After the logout the session is gone: a string with code 12.
        after = service.InterfaceStatus("<interfacestatus>%s</interfacestatus>" % t)
        if not after.startswith("<interfacestatus><code>12</code>"):
            failures.append("after logout InterfaceStatus answered %r" % after)

        # A bad argument comes back as a SOAP Fault through the toolkit.
        try:
            client.service.Login(None)
            failures.append("Login without its parameter element did not fault")
        except zeep.exceptions.Fault as fault:
            if "xmlLogin" not in fault.message:
                failures.append("unexpected fault text %r" % fault.message)
        except zeep.exceptions.ValidationError:
            pass  # zeep refused to send it; the simulator never saw it
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()

    if proc.returncode not in (0, -15):
        failures.append("simulator exited with %r" % proc.returncode)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("zeep: 27 operations called, all answered strings")


if __name__ == "__main__":
    main()
