Feature: Index scans give the nodes of the label scan and filter they stand for

  Background:
    Given an empty graph
    And having executed:
      """
      CREATE INDEX ON :P(k)
      """
    And having executed:
      """
      UNWIND [false, true, -1, 0, 1, 1.0, 2.5, 4, 5, 6, 7, 0.0 / 0.0, 9007199254740993, 9007199254740992.0,
              '', 'a', 'b', [1]] AS k
      CREATE (:P {k: k})
      """
    And having executed:
      """
      CREATE (:P {k: date('2024-03-05')}), (:P), (:Q {k: 5})
      """

  Scenario: Greater than takes the larger numbers only
    When executing query:
      """
      MATCH (n:P) WHERE n.k > 5 RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k                  |
      | 6                  |
      | 7                  |
      | 9007199254740993   |
      | 9007199254740992.0 |

  Scenario: At least includes the value
    When executing query:
      """
      MATCH (n:P) WHERE n.k >= 5 AND n.k < 9 RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k |
      | 5 |
      | 6 |
      | 7 |

  Scenario: Less than takes no booleans, strings or NaN
    When executing query:
      """
      MATCH (n:P) WHERE n.k < 2 RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k   |
      | -1  |
      | 0   |
      | 1   |
      | 1.0 |

  Scenario: The value on the left side
    When executing query:
      """
      MATCH (n:P) WHERE 5 >= n.k AND n.k > 2 RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k   |
      | 2.5 |
      | 4   |
      | 5   |

  Scenario: A string bound takes the strings only, not the temporal values stored as text
    When executing query:
      """
      MATCH (n:P) WHERE n.k <= 'a' RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k   |
      | ''  |
      | 'a' |

  Scenario: A boolean bound takes the booleans only
    When executing query:
      """
      MATCH (n:P) WHERE n.k > false RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k    |
      | true |

  Scenario: An integer equals a float by the query's comparison, beyond 2^53 too
    When executing query:
      """
      MATCH (n:P) WHERE n.k = 9007199254740992.0 RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k                  |
      | 9007199254740993   |
      | 9007199254740992.0 |

  Scenario: One numeric key space
    When executing query:
      """
      MATCH (n:P) WHERE n.k = 1 RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k   |
      | 1   |
      | 1.0 |

  Scenario: A list value is compared as the filter compares it
    When executing query:
      """
      MATCH (n:P) WHERE n.k = [1] RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k   |
      | [1] |

  Scenario: A temporal value is compared as the filter compares it
    When executing query:
      """
      MATCH (n:P) WHERE n.k = date('2024-03-05') RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k            |
      | '2024-03-05' |

  Scenario: NaN matches nothing
    When executing query:
      """
      MATCH (n:P) WHERE n.k >= 0.0 / 0.0 RETURN n.k AS k
      """
    Then the result should be empty

  Scenario: A null value gives no rows
    Given parameters are:
      | v | null |
    When executing query:
      """
      MATCH (n:P) WHERE n.k = $v RETURN n
      """
    Then the result should be empty

  Scenario: A label without an index is scanned and filtered
    When executing query:
      """
      MATCH (n:Q) WHERE n.k = 5 RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k |
      | 5 |

  Scenario: A start whose value each incoming row gives finds that value's nodes
    When executing query:
      """
      UNWIND [5, 1, 2.5, 'a', null, 8, [1]] AS v
      MATCH (n:P {k: v})
      RETURN v, n.k AS k
      """
    Then the result should be, in any order:
      | v   | k   |
      | 5   | 5   |
      | 1   | 1   |
      | 1   | 1.0 |
      | 2.5 | 2.5 |
      | 'a' | 'a' |
      | [1] | [1] |

  Scenario: Relationships between the nodes each row names
    When executing query:
      """
      UNWIND [[4, 5], [5, 6], [6, 99], [-1, 1]] AS pair
      MATCH (a:P {k: pair[0]}), (b:P {k: toInteger(pair[1])})
      CREATE (a)-[:NEXT]->(b)
      """
    Then the result should be empty
    And the side effects should be:
      | +relationships | 4 |
