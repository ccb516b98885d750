Feature: A datetime from an epoch count in a map

  Scenario: Epoch seconds and milliseconds give the UTC instant
    Given an empty graph
    When executing query:
      """
      RETURN toString(datetime({epochSeconds: 1704063600})) AS s,
             toString(datetime({epochMillis: 1704063600123})) AS ms,
             toString(datetime({epochSeconds: 0, nanosecond: 5})) AS ns,
             toString(datetime({epochSeconds: 1, millisecond: 2, microsecond: 3})) AS parts,
             toString(datetime({epochMillis: -1})) AS before
      """
    Then the result should be, in any order:
      | s                      | ms                          | ns                                 | parts                             | before                          |
      | '2023-12-31T23:00Z'    | '2023-12-31T23:00:00.123Z' | '1970-01-01T00:00:00.000000005Z' | '1970-01-01T00:00:01.002003Z' | '1969-12-31T23:59:59.999Z' |

  Scenario: A time zone shows the same instant in that zone
    Given an empty graph
    When executing query:
      """
      WITH datetime({epochSeconds: 1704063600, timezone: 'Europe/Paris'}) AS paris,
           datetime({epochMillis: 1720000000000, timezone: 'Europe/Paris'}) AS summer,
           datetime({epochSeconds: 1704063600, timezone: '+05:30'}) AS offset
      RETURN toString(paris) AS paris, paris.epochSeconds AS back, toString(summer) AS summer,
             toString(offset) AS offset
      """
    Then the result should be, in any order:
      | paris                                | back       | summer                                   | offset                        |
      | '2024-01-01T00:00+01:00[Europe/Paris]' | 1704063600 | '2024-07-03T11:46:40+02:00[Europe/Paris]' | '2024-01-01T04:30+05:30' |

  Scenario: An epoch past the supported dates is refused
    Given an empty graph
    When executing query:
      """
      RETURN datetime({epochSeconds: 9223372036854775807, millisecond: 999}) AS d
      """
    Then a ArithmeticError should be raised at runtime: *
