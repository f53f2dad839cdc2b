#!/usr/bin/perl
# Writes a small MaxMind DB country database for the GeoIP tests with MaxMind's own writer.
# Usage: write_mmdb.pl OUT.mmdb
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my %types = (country => 'map', iso_code => 'utf8_string', city => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => 'Zelp-Test-Country',
    languages             => ['en'],
    description           => { en => 'zelp-client test database' },
    map_key_type_callback => sub { $types{ $_[0] } },
    alias_ipv6_to_ipv4    => 1,
    remove_reserved_networks => 0,
);
$tree->insert_network('81.2.69.0/24', { country => { iso_code => 'GB' } });
$tree->insert_network('2001:db8::/32', { country => { iso_code => 'de' } });    # lower case on purpose
$tree->insert_network('89.160.20.0/24', { city => 'Linköping' });              # no country
$tree->insert_network('175.16.199.0/24', { country => { } });                  # country without a code
open my $fh, '>:raw', $ARGV[0] or die "open $ARGV[0]: $!";
$tree->write_tree($fh);
close $fh or die "close: $!";
