Feature: Built-in functions in queries

  Scenario: Function names are matched in any letter case
    Given an empty graph
    When executing query:
      """
      RETURN toUpper('straße') AS a, TOUPPER('x') AS b, ToUpper('y') AS c, toLower('ΟΔΟΣ') AS d
      """
    Then the result should be, in order:
      | a         | b   | c   | d      |
      | 'STRASSE' | 'X' | 'Y' | 'οδος' |

  Scenario: An unknown function is refused before the query runs
    Given an empty graph
    When executing query:
      """
      RETURN frobnicate(1) AS x
      """
    Then a SemanticError should be raised at compile time: UnknownFunction

  Scenario: properties() and keys() of stored nodes and relationships read their values back
    Given an empty graph
    And having executed:
      """
      CREATE (:P {name: 'ann', born: date('2000-01-02'), tags: ['a']})-[:K {since: 2020}]->(:P)
      """
    When executing query:
      """
      MATCH (a:P)-[k:K]->(b)
      RETURN properties(a) AS pa, properties(k) AS pk, properties(b) AS pb, keys(a) AS ka,
             properties(a).born.year AS year
      """
    Then the result should be, in any order:
      | pa                                             | pk            | pb | ka                       | year |
      | {born: '2000-01-02', name: 'ann', tags: ['a']} | {since: 2020} | {} | ['born', 'name', 'tags'] | 2000 |

  Scenario: Entity functions of relationships and nodes taken from a path
    Given an empty graph
    And having executed:
      """
      CREATE (:A {n: 1})-[:K]->(:B {n: 2})
      """
    When executing query:
      """
      MATCH p = ()-[:K]->()
      RETURN startNode(relationships(p)[0]).n AS s, endNode(relationships(p)[0]).n AS e,
             type(relationships(p)[0]) AS t, labels(nodes(p)[1]) AS l, length(p) AS len
      """
    Then the result should be, in any order:
      | s | e | t   | l     | len |
      | 1 | 2 | 'K' | ['B'] | 1   |

  Scenario: range() ends at the largest integer
    Given an empty graph
    When executing query:
      """
      RETURN range(9223372036854775805, 9223372036854775807) AS r, range(0, 10, 3) AS s
      """
    Then the result should be, in order:
      | r                                                                | s            |
      | [9223372036854775805, 9223372036854775806, 9223372036854775807] | [0, 3, 6, 9] |

  Scenario: Numbers at their edges
    Given an empty graph
    When executing query:
      """
      RETURN round(0.49999999999999994) AS a, sqrt(-1) <> sqrt(-1) AS nan,
             toInteger('9223372036854775808') AS b, toString(0.1 + 0.2) AS d,
             abs(-9223372036854775808) AS e, toBoolean('TRUE') AS f, coalesce(null, 2, 3) AS g
      """
    Then the result should be, in order:
      | a   | nan  | b                   | d                     | e                    | f    | g |
      | 0.0 | true | 9223372036854775807 | '0.30000000000000004' | -9223372036854775808 | true | 2 |

  Scenario: Temporal functions: truncation with overrides, zones, durations between values
    Given an empty graph
    When executing query:
      """
      RETURN date.truncate('week', date('2024-03-07'), {dayOfWeek: 3}) AS a,
             datetime.truncate('day', datetime('2024-03-31T12:00[Europe/Paris]')) AS b,
             duration.between(date('2024-01-31'), date('2024-03-01')) AS c,
             datetime('2024-07-01T10:00[America/New_York]') AS d
      """
    Then the result should be, in order:
      | a            | b                                      | c       | d                                         |
      | '2024-03-06' | '2024-03-31T00:00+01:00[Europe/Paris]' | 'P1M1D' | '2024-07-01T10:00-04:00[America/New_York]' |

  Scenario: Zoned datetimes truncated across a change of the zone's clocks take the zone's offset there
    Given an empty graph
    When executing query:
      """
      RETURN datetime.truncate('year', datetime('2024-07-15T12:00[Europe/Paris]')) AS a,
             datetime.truncate('hour', datetime('2024-10-27T02:30+01:00[Europe/Paris]')) AS b,
             datetime.truncate('hour', datetime('2024-10-27T02:30+02:00[Europe/Paris]')) AS c,
             datetime.truncate('day', datetime('2024-09-08T12:00[America/Santiago]')) AS d,
             datetime.truncate('day', datetime('2024-07-01T12:00Z'), {timezone: 'Europe/Paris'}) AS e
      """
    Then the result should be, in order:
      | a                                      | b                                      | c                                      | d                                          | e                                      |
      | '2024-01-01T00:00+01:00[Europe/Paris]' | '2024-10-27T02:00+01:00[Europe/Paris]' | '2024-10-27T02:00+02:00[Europe/Paris]' | '2024-09-08T01:00-03:00[America/Santiago]' | '2024-07-01T00:00+02:00[Europe/Paris]' |

  Scenario: A local time in a daylight-saving gap is refused
    Given an empty graph
    When executing query:
      """
      RETURN datetime('2024-03-31T02:30[Europe/Paris]') AS d
      """
    Then an ArgumentError should be raised at runtime: InvalidArgumentValue

  Scenario: Every clock function of one query reads one instant
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 3000) AS i
      WITH DISTINCT datetime() AS t, localtime.statement() AS u, date.realtime() AS d
      RETURN t = datetime.transaction() AS same, localtime(t) = u AS same_time, date(t) = d AS same_date
      """
    Then the result should be, in order:
      | same | same_time | same_date |
      | true | true      | true      |

  Scenario: Rows read by parallel workers see the query's one instant
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 20000) AS i CREATE (:N {i: i})
      """
    When executing query:
      """
      MATCH (n:N) RETURN DISTINCT datetime() = datetime.statement() AS same
      """
    Then the result should be, in order:
      | same |
      | true |

  Scenario: A regular expression matches the whole text, not a part of it
    Given an empty graph
    And having executed:
      """
      CREATE (:P {name: 'John'}), (:P {name: 'Jo'}), (:P {name: 'Bjorn'}), (:P {name: 'jo'})
      """
    When executing query:
      """
      MATCH (p:P)
      RETURN p.name AS name, p.name =~ 'Jo' AS exact, p.name =~ 'Jo.*' AS prefix,
             p.name =~ '.*o.*' AS inside, p.name =~ '(?i)jo' AS folded, p.name =~ 'Jo|John' AS either
      """
    Then the result should be, in any order:
      | name    | exact | prefix | inside | folded | either |
      | 'John'  | false | true   | true   | false  | true   |
      | 'Jo'    | true  | true   | true   | true   | true   |
      | 'Bjorn' | false | false  | true   | false  | false  |
      | 'jo'    | false | false  | true   | true   | false  |

  Scenario: timestamp() is the statement's instant in milliseconds since the epoch
    Given an empty graph
    When executing query:
      """
      WITH timestamp() AS t, datetime() AS now
      RETURN t = now.epochMillis AS same, t > 1700000000000 AS recent, timestamp() = t AS steady
      """
    Then the result should be, in order:
      | same | recent | steady |
      | true | true   | true   |
